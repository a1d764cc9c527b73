// The GPIB driver binding.
//
// Owns the driver library's handle, the pointers to its three status
// variables, one cached pointer per entry point and the engine's status copy.
// Calls the kernel loader (LoadLibraryA, GetProcAddress, FreeLibrary) and,
// through the cached pointers, the driver itself.
//
// The driver is loaded by the first wrapped call. Every wrapper resolves its
// entry on its own first call and keeps it; a failed resolution is retried on
// the next call, so installing the driver later makes the next call work.
//
// Locking and publication:
//  1. Loading (and releasing) runs under the load lock, so two first calls
//     never both load the driver, and one never frees a library the other
//     has begun to use. The lock is never held while an entry runs.
//  2. The three status-variable pointers are stored before the handle, and
//     the handle is published with a release store: a thread that sees the
//     handle sees the pointers.
//  3. Each entry pointer is an atomic; two threads resolving one name store
//     the same address.
//  4. The status copy is written and read as one unit under its own lock;
//     a wrapper answers the status its own call read (or 0x8000 when its
//     entry could not be reached), never the copy, which another thread may
//     have overwritten in between.
#include "qxsource/dio/gpibdrv.h"

#include <atomic>
#include <mutex>

#include "platform/threads.h"
#include "qxapi/loader.h"

namespace {

enum EntryIndex : int32 {
#define QX_GPIB_IB(name, params, args) kEntry_##name,
#define QX_GPIB_4882(name, params, args) kEntry_##name,
#define QX_GPIB_THREAD(name) kEntry_##name,
#include "qxsource/dio/gpibentries.h"
#undef QX_GPIB_IB
#undef QX_GPIB_4882
#undef QX_GPIB_THREAD
    kEntryCount
};
static_assert(kEntryCount == 84);

constexpr const char* kEntryNames[kEntryCount] = {
#define QX_GPIB_IB(name, params, args) #name,
#define QX_GPIB_4882(name, params, args) #name,
#define QX_GPIB_THREAD(name) #name,
#include "qxsource/dio/gpibentries.h"
#undef QX_GPIB_IB
#undef QX_GPIB_4882
#undef QX_GPIB_THREAD
};

constexpr const char kDriverName[] = "GPIB-32.DLL";

struct Driver {
    std::mutex loadLock;
    std::atomic<void*> module{nullptr};
    std::atomic<int32*> sta{nullptr};
    std::atomic<int32*> err{nullptr};
    std::atomic<int32*> cntl{nullptr};
    std::atomic<void*> entries[kEntryCount] = {};
};
Driver gDriver;

std::mutex gStatusLock;
GpibStatusCopy gStatus = {};

void StoreStatus(const GpibStatusCopy& s) {
    std::lock_guard<std::mutex> hold(gStatusLock);
    gStatus = s;
}

// The answer when the driver or an entry cannot be reached, with the system
// error of the failed load or lookup in both counts.
GpibStatusCopy Unusable() {
    const int32 sysErr = int32(pl::GetLastError());
    return GpibStatusCopy{kGpibStatusError, 0, sysErr, sysErr};
}

// The driver's status variables as the call just left them; another
// thread's call may change them at any time, so each is read once.
GpibStatusCopy ReadDriverStatus() {
    GpibStatusCopy s;
    s.ibsta = __atomic_load_n(gDriver.sta.load(std::memory_order_relaxed), __ATOMIC_RELAXED);
    s.iberr = __atomic_load_n(gDriver.err.load(std::memory_order_relaxed), __ATOMIC_RELAXED);
    s.ibcnt = s.ibcntl = __atomic_load_n(gDriver.cntl.load(std::memory_order_relaxed), __ATOMIC_RELAXED);
    return s;
}

// True when the driver is loaded with its three status variables (loading
// it when needed); false, with the system error set, otherwise.
bool DriverLoaded() {
    if (gDriver.module.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> hold(gDriver.loadLock);
    if (gDriver.module.load(std::memory_order_relaxed)) return true;
    void* lib = LoadLibraryA(kDriverName);
    if (!lib) return false;
    auto* sta = static_cast<int32*>(GetProcAddress(lib, "user_ibsta"));
    auto* err = static_cast<int32*>(GetProcAddress(lib, "user_iberr"));
    auto* cntl = static_cast<int32*>(GetProcAddress(lib, "user_ibcntl"));
    if (!sta || !err || !cntl) {
        const pl::DWORD why = pl::GetLastError();
        FreeLibrary(lib);
        pl::SetLastError(why);
        return false;
    }
    gDriver.sta.store(sta, std::memory_order_relaxed);
    gDriver.err.store(err, std::memory_order_relaxed);
    gDriver.cntl.store(cntl, std::memory_order_relaxed);
    gDriver.module.store(lib, std::memory_order_release); // invariant 2
    return true;
}

void* Lookup(const char* entryName) {
    if (!DriverLoaded()) return nullptr;
    return GetProcAddress(gDriver.module.load(std::memory_order_acquire), entryName);
}

// The entry's cached address, resolved on first use; null when it cannot be
// reached (the status copy then says so).
template <EntryIndex I> void* Entry() {
    void* p = gDriver.entries[I].load(std::memory_order_acquire);
    if (p) return p;
    p = GpibResolve(kEntryNames[I]);
    if (p) gDriver.entries[I].store(p, std::memory_order_release);
    return p;
}

// What an unreachable ib-entry answers: the error status word, except for
// the entries that answer a descriptor, where a status word would pass for
// a valid descriptor (32768); they answer -1, the driver's own failure.
constexpr int32 UnreachableAnswer(EntryIndex which) {
    return which == kEntry_ibfindA || which == kEntry_ibfindW || which == kEntry_ibdev ? -1 : kGpibStatusError;
}

int32 ThreadFallback(EntryIndex which) {
    const GpibStatusCopy s = Unusable();
    switch (which) {
    case kEntry_ThreadIbsta:
        return s.ibsta;
    case kEntry_ThreadIberr:
        return s.iberr;
    default:
        return s.ibcnt;
    }
}

} // namespace

GpibStatusCopy GpibStatusGet() {
    std::lock_guard<std::mutex> hold(gStatusLock);
    return gStatus;
}

void* GpibResolve(const char* entryName) {
    void* p = entryName ? Lookup(entryName) : nullptr;
    if (!p) StoreStatus(Unusable());
    return p;
}

void* GpibDriverModule() {
    return gDriver.module.load(std::memory_order_acquire);
}

void GpibDriverRelease() {
    std::lock_guard<std::mutex> hold(gDriver.loadLock);
    for (std::atomic<void*>& e : gDriver.entries)
        e.store(nullptr);
    void* lib = gDriver.module.exchange(nullptr);
    gDriver.sta.store(nullptr);
    gDriver.err.store(nullptr);
    gDriver.cntl.store(nullptr);
    if (lib) FreeLibrary(lib);
}

#define QX_GPIB_IB(name, params, args)                                                                                 \
    int32 Gpib##name params {                                                                                          \
        using Fn = int32(QX_STDCALL*) params;                                                                          \
        auto fn = reinterpret_cast<Fn>(Entry<kEntry_##name>());                                                        \
        if (!fn) return UnreachableAnswer(kEntry_##name);                                                              \
        const int32 result = fn args;                                                                                  \
        StoreStatus(ReadDriverStatus());                                                                               \
        return result;                                                                                                 \
    }
#define QX_GPIB_4882(name, params, args)                                                                               \
    int32 Gpib##name params {                                                                                          \
        using Fn = void(QX_STDCALL*) params;                                                                           \
        auto fn = reinterpret_cast<Fn>(Entry<kEntry_##name>());                                                        \
        if (!fn) return kGpibStatusError;                                                                              \
        fn args;                                                                                                       \
        const GpibStatusCopy s = ReadDriverStatus();                                                                   \
        StoreStatus(s);                                                                                                \
        return s.ibsta;                                                                                                \
    }
// An unreachable per-thread entry answers what the status copy would hold
// for this thread's failed call.
#define QX_GPIB_THREAD(name)                                                                                           \
    int32 Gpib##name() {                                                                                               \
        using Fn = int32(QX_STDCALL*)();                                                                               \
        auto fn = reinterpret_cast<Fn>(Entry<kEntry_##name>());                                                        \
        if (!fn) return ThreadFallback(kEntry_##name);                                                                 \
        return fn();                                                                                                   \
    }
#include "qxsource/dio/gpibentries.h"
#undef QX_GPIB_IB
#undef QX_GPIB_4882
#undef QX_GPIB_THREAD
