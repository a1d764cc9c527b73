// The handle table and the wait dispatcher, internal to platform/.
//
// Every kernel object a Win32 caller can name (thread, event, semaphore) is a
// reference-counted KernelObject reached through a HANDLE of this table. A
// handle value carries a slot index and a generation, so a closed handle stays
// invalid for a long time even when its slot is used again.
//
// Waitable objects keep their signal state under one process-wide dispatcher
// lock, as the NT kernel of the controller's generation did: waits on several
// objects (WaitForMultipleObjects with waitAll) then see and consume all their
// objects at once without a lock order between objects. Not part of the
// engine's contract: only platform/*.cpp include this header.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

namespace pl::detail {

enum class ObjectKind : uint8_t {
    kThread,
    kEvent,
    kSemaphore,
    // Other platform modules define their kinds from 0x40 up (files,
    // searches, mappings: fileshared.h); a kind only needs to be distinct.
};

// Base of every object a handle names. The table holds one reference per open
// handle; code that uses an object outside the table lock holds its own.
class KernelObject {
public:
    explicit KernelObject(ObjectKind kind) : mKind(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return mKind; }
    virtual bool IsWaitable() const { return false; }

    void AddRef() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    // Drops a reference; the last one deletes the object.
    void Release() {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    const ObjectKind mKind;
    std::atomic<int32_t> mRefs{1}; // the creator's reference
};

// An owned reference: released when it goes out of scope.
class ObjectRef {
public:
    ObjectRef() = default;
    explicit ObjectRef(KernelObject* adopted) : mObj(adopted) {}
    ObjectRef(ObjectRef&& o) noexcept : mObj(o.mObj) { o.mObj = nullptr; }
    ObjectRef& operator=(ObjectRef&& o) noexcept {
        if (this != &o) {
            Reset();
            mObj = o.mObj;
            o.mObj = nullptr;
        }
        return *this;
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() { Reset(); }

    KernelObject* Get() const { return mObj; }
    explicit operator bool() const { return mObj != nullptr; }
    void Reset() {
        if (mObj) mObj->Release();
        mObj = nullptr;
    }

private:
    KernelObject* mObj = nullptr;
};

// The pseudo handles of the current process and the current thread.
inline HANDLE const kCurrentProcessHandle = reinterpret_cast<HANDLE>(-1);
inline HANDLE const kCurrentThreadHandle = reinterpret_cast<HANDLE>(-2);

// Most handles open at once (slot 0 is never used).
constexpr uint32_t kMaxHandles = 65536;

// Enters obj in the table with a new reference of its own; the handle, or null
// with ERROR_NOT_ENOUGH_MEMORY when the table or memory is exhausted.
HANDLE HandleInsert(KernelObject* obj);
// A reference to the object a handle names; the pseudo current-thread handle
// names the calling thread's object. Empty (and last error
// ERROR_INVALID_HANDLE) for anything else, including the wrong kind when a
// kind is given.
ObjectRef HandleLookup(HANDLE h);
ObjectRef HandleLookup(HANDLE h, ObjectKind kind);
// Removes a handle and drops its reference; false when it is not open.
bool HandleRemove(HANDLE h);
// Open handles (tests check for leaks).
uint32_t HandleCount();
// Waits blocked on the object a handle names right now (tests wait for a
// thread to block before they signal).
uint32_t BlockedWaits(HANDLE h);

// The calling thread's object (made on first use for threads this platform did
// not create); null when out of memory. Defined by threads.cpp.
KernelObject* CurrentThreadObject();

// --- Wait dispatcher --------------------------------------------------------

class Waitable;
struct Waiter;

// One object's entry in a waiting thread's wait.
struct WaitBlock {
    Waiter* mWaiter = nullptr;
    Waitable* mObject = nullptr;
    DWORD mIndex = 0;
    WaitBlock* mPrev = nullptr;
    WaitBlock* mNext = nullptr;
};

// Objects whose state a wait tests. Signalled() and Acquire() run only under
// the dispatcher lock.
class Waitable : public KernelObject {
public:
    using KernelObject::KernelObject;
    bool IsWaitable() const override { return true; }
    // True while a wait on the object would be satisfied.
    virtual bool Signalled() const = 0;
    // Consumes what a satisfied wait takes (an auto-reset event's signal, a
    // semaphore count); nothing for manual-reset events and threads.
    virtual void Acquire() = 0;

    // FIFO list of blocked waits, under the dispatcher lock.
    WaitBlock* mWaitHead = nullptr;
    WaitBlock* mWaitTail = nullptr;
};

// The dispatcher lock guarding every Waitable's state and wait list.
void DispatcherLock();
void DispatcherUnlock();
pthread_mutex_t* DispatcherMutex();

class DispatcherGuard {
public:
    DispatcherGuard() { DispatcherLock(); }
    ~DispatcherGuard() { DispatcherUnlock(); }
    DispatcherGuard(const DispatcherGuard&) = delete;
    DispatcherGuard& operator=(const DispatcherGuard&) = delete;
};

// After obj became signalled (dispatcher lock held): satisfies its blocked
// waits in arrival order while it stays signalled.
void WakeWaiters(Waitable* obj);

// --- Shared helpers ---------------------------------------------------------

// The Win32 last error for a Linux errno value.
DWORD Win32ErrorFromErrno(int err);

// Broken internal invariant of the platform (a lock call failing on a valid
// lock): reports on stderr and aborts. The debug-report module sits above
// platform/ and cannot be called from here.
[[noreturn]] void PlatformFatal(const char* what, int err);

// CLOCK_MONOTONIC now plus ms, as an absolute deadline.
struct timespec DeadlineAfter(DWORD ms);

// The calling thread's Linux id (cached per thread).
DWORD CurrentTid();

} // namespace pl::detail
