// The handle table of platform/: slots naming kernel objects, CloseHandle and
// DuplicateHandle, and the dispatcher lock shared by every wait.
//
// Handle values. A handle is ((generation << 16) | index) << 2: a multiple of
// four like Win32's, never null, never one of the pseudo handles (-1, -2),
// and below 2^31 so that it survives being stored in an int32. Generations run
// 1..8191 per slot. A freed slot goes to the tail of a FIFO free list and is
// taken again only once kReuseDelay other slots have been freed after it (or
// the table is full), so a stale handle meets a live object only after
// millions of closes.
//
// Locking. One mutex guards the slots; lookups hold it only to take a
// reference. Objects are deleted with their last reference, never under the
// table lock (a deleting object may need other locks).

#include "platform/handles.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/threads.h"

namespace pl::detail {

namespace {

constexpr uint32_t kIndexBits = 16;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMax = 8191; // 13 bits: the value stays below 2^31
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kChunks = kMaxHandles / kChunkSlots;
constexpr uint32_t kReuseDelay = 1024;
constexpr uint32_t kNoSlot = 0;

static_assert(kMaxHandles == 1u << kIndexBits);

struct Slot {
    KernelObject* mObject;
    uint32_t mGeneration; // of the handle the slot gives out next or now
    uint32_t mNextFree;
};

struct HandleTable {
    std::mutex mLock;
    Slot* mChunks[kChunks];
    uint32_t mNextFresh = 1; // slots below this have been used at least once
    uint32_t mFreeHead = kNoSlot;
    uint32_t mFreeTail = kNoSlot;
    uint32_t mFreeCount = 0;
    uint32_t mOpen = 0;
};

// Constant-initialised: no static constructor runs.
constinit HandleTable gTable{};

Slot* SlotAt(uint32_t index) {
    Slot* chunk = gTable.mChunks[index / kChunkSlots];
    return chunk ? &chunk[index % kChunkSlots] : nullptr;
}

HANDLE MakeHandle(uint32_t index, uint32_t generation) {
    return reinterpret_cast<HANDLE>(uintptr_t((generation << kIndexBits) | index) << 2);
}

// The open slot a handle names, or null (table lock held).
Slot* ResolveLocked(HANDLE h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v & 3) return nullptr;
    v >>= 2;
    uint32_t index = v & kIndexMask;
    uint32_t generation = uint32_t(v >> kIndexBits);
    if (index == 0 || index >= gTable.mNextFresh || generation == 0 || generation > kGenerationMax) return nullptr;
    Slot* s = SlotAt(index);
    if (!s || !s->mObject || s->mGeneration != generation) return nullptr;
    return s;
}

// A slot index for a new handle, or kNoSlot (table lock held).
uint32_t TakeSlotLocked() {
    bool recycle = gTable.mFreeCount > kReuseDelay || (gTable.mNextFresh >= kMaxHandles && gTable.mFreeCount > 0);
    if (!recycle && gTable.mNextFresh < kMaxHandles) {
        uint32_t index = gTable.mNextFresh;
        Slot*& chunk = gTable.mChunks[index / kChunkSlots];
        if (!chunk) {
            chunk = new (std::nothrow) Slot[kChunkSlots]();
            if (!chunk) return kNoSlot;
        }
        chunk[index % kChunkSlots].mGeneration = 1;
        gTable.mNextFresh++;
        return index;
    }
    if (gTable.mFreeCount == 0) return kNoSlot;
    uint32_t index = gTable.mFreeHead;
    Slot* s = SlotAt(index);
    gTable.mFreeHead = s->mNextFree;
    if (gTable.mFreeHead == kNoSlot) gTable.mFreeTail = kNoSlot;
    gTable.mFreeCount--;
    return index;
}

void FreeSlotLocked(uint32_t index, Slot* s) {
    s->mObject = nullptr;
    s->mGeneration = s->mGeneration == kGenerationMax ? 1 : s->mGeneration + 1;
    s->mNextFree = kNoSlot;
    if (gTable.mFreeTail == kNoSlot)
        gTable.mFreeHead = index;
    else
        SlotAt(gTable.mFreeTail)->mNextFree = index;
    gTable.mFreeTail = index;
    gTable.mFreeCount++;
}

pthread_mutex_t gDispatcher = PTHREAD_MUTEX_INITIALIZER;

thread_local DWORD tTid = 0;

} // namespace

HANDLE HandleInsert(KernelObject* obj) {
    std::lock_guard<std::mutex> hold(gTable.mLock);
    uint32_t index = TakeSlotLocked();
    if (index == kNoSlot) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Slot* s = SlotAt(index);
    obj->AddRef();
    s->mObject = obj;
    gTable.mOpen++;
    return MakeHandle(index, s->mGeneration);
}

ObjectRef HandleLookup(HANDLE h) {
    if (h == kCurrentThreadHandle) {
        KernelObject* self = CurrentThreadObject();
        if (!self) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return {};
        }
        self->AddRef();
        return ObjectRef(self);
    }
    std::lock_guard<std::mutex> hold(gTable.mLock);
    Slot* s = ResolveLocked(h);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    s->mObject->AddRef();
    return ObjectRef(s->mObject);
}

ObjectRef HandleLookup(HANDLE h, ObjectKind kind) {
    ObjectRef ref = HandleLookup(h);
    if (ref && ref.Get()->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    return ref;
}

bool HandleRemove(HANDLE h) {
    KernelObject* obj;
    {
        std::lock_guard<std::mutex> hold(gTable.mLock);
        Slot* s = ResolveLocked(h);
        if (!s) return false;
        obj = s->mObject;
        uintptr_t index = (reinterpret_cast<uintptr_t>(h) >> 2) & kIndexMask;
        FreeSlotLocked(uint32_t(index), s);
        gTable.mOpen--;
    }
    obj->Release(); // outside the table lock: the object may go away here
    return true;
}

uint32_t HandleCount() {
    std::lock_guard<std::mutex> hold(gTable.mLock);
    return gTable.mOpen;
}

void DispatcherLock() {
    int err = pthread_mutex_lock(&gDispatcher);
    if (err) PlatformFatal("dispatcher lock", err);
}

void DispatcherUnlock() {
    int err = pthread_mutex_unlock(&gDispatcher);
    if (err) PlatformFatal("dispatcher unlock", err);
}

pthread_mutex_t* DispatcherMutex() {
    return &gDispatcher;
}

DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOMEM:
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPERM:
    case EACCES:
        return ERROR_ACCESS_DENIED;
    case ESRCH:
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOSYS:
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

void PlatformFatal(const char* what, int err) {
    std::fprintf(stderr, "qxengine platform: %s failed: %s\n", what, std::strerror(err));
    std::abort();
}

struct timespec DeadlineAfter(DWORD ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

DWORD CurrentTid() {
    // Cached: gettid is a system call and ids are compared often. A forked
    // child would keep its parent's value; the engine does not fork threads.
    if (tTid == 0) tTid = DWORD(syscall(SYS_gettid));
    return tTid;
}

} // namespace pl::detail

namespace pl {

using namespace detail;

BOOL CloseHandle(HANDLE h) {
    // Closing the thread pseudo handle does nothing and succeeds, as on Win32.
    // The process pseudo handle is also INVALID_HANDLE_VALUE, which callers
    // pass after a failed open: that is refused so the mistake shows.
    if (h == kCurrentThreadHandle) return TRUE;
    if (!HandleRemove(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return kCurrentProcessHandle;
}

BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD access, BOOL inherit,
                     DWORD options) {
    (void)access;  // every handle has full access here
    (void)inherit; // no child processes inherit handles
    if (srcProcess != kCurrentProcessHandle || dstProcess != kCurrentProcessHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (src == kCurrentProcessHandle) {
        // There is no process object to hand out.
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    ObjectRef ref = HandleLookup(src);
    if (!ref) return FALSE; // last error set by the lookup
    BOOL ok = TRUE;
    if (dst) {
        HANDLE h = HandleInsert(ref.Get());
        *dst = h;
        if (!h) ok = FALSE;
    }
    // Win32 closes the source even when the duplicate fails.
    if (options & DUPLICATE_CLOSE_SOURCE) {
        DWORD err = GetLastError();
        CloseHandle(src);
        SetLastError(err);
    }
    return ok;
}

} // namespace pl
