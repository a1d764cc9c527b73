// Events, semaphores, waits and critical sections over pthreads.
//
// Owns the event and semaphore objects and the wait algorithm; the handle
// table and the dispatcher lock come from handles.cpp, thread objects (also
// waitable) from threads.cpp.
//
// Waits. Under the dispatcher lock a wait first tests its objects; when the
// wait is satisfied it consumes them at once. Otherwise it links one WaitBlock
// per object into the objects' FIFO lists and sleeps on a condition variable
// of its own (CLOCK_MONOTONIC deadline). A signaller hands the signal over:
// WakeWaiters satisfies blocked waits in arrival order, consumes the object
// for them, unlinks them and wakes exactly those threads. So:
//   1. an auto-reset event set while no one waits stays set and releases
//      exactly one later wait;
//   2. a satisfied wait has already consumed its objects when it wakes, so a
//      late-arriving thread cannot steal the signal;
//   3. a wait-all wait consumes its objects only when all are signalled at
//      the same moment.
//
// Critical sections are recursive pthread mutexes with an owner word beside
// them in CRITICAL_SECTION's opaque storage.

#include "platform/sync.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/handles.h"
#include "platform/threads.h"

namespace pl {

using namespace detail;

namespace {

class EventObject final : public Waitable {
public:
    EventObject(bool manual, bool set) : Waitable(ObjectKind::kEvent), mManual(manual), mSet(set) {}
    bool Signalled() const override { return mSet; }
    void Acquire() override {
        if (!mManual) mSet = false;
    }
    const bool mManual;
    bool mSet;
};

class SemaphoreObject final : public Waitable {
public:
    SemaphoreObject(LONG count, LONG maximum) : Waitable(ObjectKind::kSemaphore), mCount(count), mMax(maximum) {}
    bool Signalled() const override { return mCount > 0; }
    void Acquire() override { mCount--; }
    LONG mCount;
    const LONG mMax;
};

constexpr DWORD kMaxWaitObjects = 64;
constexpr DWORD kNotSatisfied = 0xFFFFFFFF;

// Creates obj's handle; the handle holds the only reference afterwards.
HANDLE Publish(KernelObject* obj) {
    HANDLE h = HandleInsert(obj);
    obj->Release(); // the creator's reference: the table has its own now
    return h;
}

} // namespace

// A blocked wait (on the waiting thread's stack while it sleeps).
struct detail::Waiter {
    pthread_cond_t mCond;
    DWORD mCount = 0;
    bool mAll = false;
    DWORD mResult = kNotSatisfied; // index that satisfied the wait
    WaitBlock mBlocks[kMaxWaitObjects];
};

namespace {

void LinkBlock(WaitBlock* b) {
    Waitable* o = b->mObject;
    b->mNext = nullptr;
    b->mPrev = o->mWaitTail;
    if (o->mWaitTail)
        o->mWaitTail->mNext = b;
    else
        o->mWaitHead = b;
    o->mWaitTail = b;
}

void UnlinkBlock(WaitBlock* b) {
    Waitable* o = b->mObject;
    if (b->mPrev)
        b->mPrev->mNext = b->mNext;
    else
        o->mWaitHead = b->mNext;
    if (b->mNext)
        b->mNext->mPrev = b->mPrev;
    else
        o->mWaitTail = b->mPrev;
    b->mPrev = b->mNext = nullptr;
}

void UnlinkWaiter(Waiter* w) {
    for (DWORD i = 0; i < w->mCount; i++)
        UnlinkBlock(&w->mBlocks[i]);
}

// Tests a wait and, when it is satisfied, consumes its objects; the index that
// satisfied it or kNotSatisfied (dispatcher lock held).
DWORD TrySatisfy(Waiter* w) {
    if (!w->mAll) {
        for (DWORD i = 0; i < w->mCount; i++) {
            Waitable* o = w->mBlocks[i].mObject;
            if (o->Signalled()) {
                o->Acquire();
                return i;
            }
        }
        return kNotSatisfied;
    }
    for (DWORD i = 0; i < w->mCount; i++)
        if (!w->mBlocks[i].mObject->Signalled()) return kNotSatisfied;
    for (DWORD i = 0; i < w->mCount; i++)
        w->mBlocks[i].mObject->Acquire();
    return 0;
}

// Looks up the handles of a wait into w, each with a reference in refs.
bool CollectObjects(DWORD count, const HANDLE* handles, bool all, Waiter* w, ObjectRef* refs) {
    for (DWORD i = 0; i < count; i++) {
        refs[i] = HandleLookup(handles[i]);
        if (!refs[i]) return false; // last error set by the lookup
        if (!refs[i].Get()->IsWaitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        Waitable* o = static_cast<Waitable*>(refs[i].Get());
        // Win32 refuses the same object twice in a wait-all wait.
        if (all)
            for (DWORD j = 0; j < i; j++)
                if (w->mBlocks[j].mObject == o) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return false;
                }
        w->mBlocks[i].mWaiter = w;
        w->mBlocks[i].mObject = o;
        w->mBlocks[i].mIndex = i;
    }
    w->mCount = count;
    w->mAll = all;
    return true;
}

// The wait proper, objects collected (takes the dispatcher lock).
DWORD WaitCollected(Waiter* w, DWORD ms) {
    DispatcherGuard hold;
    DWORD got = TrySatisfy(w);
    if (got != kNotSatisfied) return WAIT_OBJECT_0 + got;
    if (ms == 0) return WAIT_TIMEOUT;

    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int err = pthread_cond_init(&w->mCond, &attr);
    pthread_condattr_destroy(&attr);
    if (err) {
        SetLastError(Win32ErrorFromErrno(err));
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < w->mCount; i++)
        LinkBlock(&w->mBlocks[i]);

    struct timespec deadline {};
    if (ms != INFINITE) deadline = DeadlineAfter(ms);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        if (w->mResult != kNotSatisfied) { // unlinked and consumed by the signaller
            result = WAIT_OBJECT_0 + w->mResult;
            break;
        }
        err = ms == INFINITE ? pthread_cond_wait(&w->mCond, DispatcherMutex())
                             : pthread_cond_timedwait(&w->mCond, DispatcherMutex(), &deadline);
        if (err == ETIMEDOUT) {
            if (w->mResult != kNotSatisfied) continue; // satisfied just at the deadline
            UnlinkWaiter(w);
            result = WAIT_TIMEOUT;
            break;
        }
        if (err) PlatformFatal("wait", err);
    }
    pthread_cond_destroy(&w->mCond);
    return result;
}

DWORD WaitObjects(DWORD count, const HANDLE* handles, bool all, DWORD ms) {
    if (count == 0 || count > kMaxWaitObjects || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Waiter w;
    ObjectRef refs[kMaxWaitObjects];
    if (!CollectObjects(count, handles, all, &w, refs)) return WAIT_FAILED;
    return WaitCollected(&w, ms);
}

// The event behind a reference looked up with ObjectKind::kEvent.
EventObject* AsEvent(const ObjectRef& ref) {
    return static_cast<EventObject*>(ref.Get());
}

struct CsImpl {
    pthread_mutex_t mMutex;
    std::atomic<DWORD> mOwner; // thread id of the holder, 0 when free
    DWORD mDepth;              // recursion depth, written only by the holder
};
static_assert(sizeof(CsImpl) <= sizeof(CRITICAL_SECTION), "CRITICAL_SECTION storage too small");
static_assert(alignof(CsImpl) <= alignof(CRITICAL_SECTION), "CRITICAL_SECTION storage misaligned");
static_assert(std::atomic<DWORD>::is_always_lock_free);

CsImpl* Cs(CRITICAL_SECTION* cs) {
    return reinterpret_cast<CsImpl*>(cs->opaque);
}

} // namespace

void detail::WakeWaiters(Waitable* obj) {
    // Restart from the head after each satisfied wait: satisfying unlinks all
    // of that wait's blocks, possibly the next one on this list too.
    WaitBlock* b = obj->mWaitHead;
    while (b && obj->Signalled()) {
        Waiter* w = b->mWaiter;
        DWORD got;
        if (!w->mAll) {
            obj->Acquire();
            got = b->mIndex;
        } else {
            got = TrySatisfy(w);
        }
        if (got == kNotSatisfied) {
            b = b->mNext;
            continue;
        }
        UnlinkWaiter(w);
        w->mResult = got;
        pthread_cond_signal(&w->mCond);
        b = obj->mWaitHead;
    }
}

uint32_t detail::BlockedWaits(HANDLE h) {
    ObjectRef ref = HandleLookup(h);
    if (!ref || !ref.Get()->IsWaitable()) return 0;
    auto* o = static_cast<Waitable*>(ref.Get());
    DispatcherGuard hold;
    uint32_t n = 0;
    for (WaitBlock* b = o->mWaitHead; b; b = b->mNext)
        n++;
    return n;
}

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name) {
    (void)security;
    (void)name;
    auto* e = new (std::nothrow) EventObject(manualReset != FALSE, initialState != FALSE);
    if (!e) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Publish(e);
}

BOOL SetEvent(HANDLE event) {
    ObjectRef ref = HandleLookup(event, ObjectKind::kEvent);
    if (!ref) return FALSE;
    EventObject* e = AsEvent(ref);
    DispatcherGuard hold;
    e->mSet = true;
    WakeWaiters(e);
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    ObjectRef ref = HandleLookup(event, ObjectKind::kEvent);
    if (!ref) return FALSE;
    DispatcherGuard hold;
    AsEvent(ref)->mSet = false;
    return TRUE;
}

BOOL PulseEvent(HANDLE event) {
    ObjectRef ref = HandleLookup(event, ObjectKind::kEvent);
    if (!ref) return FALSE;
    EventObject* e = AsEvent(ref);
    DispatcherGuard hold;
    // Releases the waits blocked now (all of them, or one for an auto-reset
    // event), then leaves the event reset whether anyone waited or not.
    e->mSet = true;
    WakeWaiters(e);
    e->mSet = false;
    return TRUE;
}

HANDLE CreateSemaphoreA(void* security, LONG initial, LONG maximum, LPCSTR name) {
    (void)security;
    (void)name;
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* s = new (std::nothrow) SemaphoreObject(initial, maximum);
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Publish(s);
}

BOOL ReleaseSemaphore(HANDLE sem, LONG count, LONG* previous) {
    ObjectRef ref = HandleLookup(sem, ObjectKind::kSemaphore);
    if (!ref) return FALSE;
    if (count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* s = static_cast<SemaphoreObject*>(ref.Get());
    DispatcherGuard hold;
    if (int64_t(s->mCount) + count > s->mMax) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previous) *previous = s->mCount;
    s->mCount += count;
    WakeWaiters(s);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    return WaitObjects(1, &h, false, ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    return WaitObjects(count, handles, waitAll != FALSE, ms);
}

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
    CsImpl* c = new (cs->opaque) CsImpl;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int err = pthread_mutex_init(&c->mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err) PlatformFatal("InitializeCriticalSection", err); // Win32 raises here too
    c->mOwner.store(0, std::memory_order_relaxed);
    c->mDepth = 0;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    CsImpl* c = Cs(cs);
    // Win32 lets the holder delete its own section (objects are often torn
    // down under their lock): release it fully first. Deleting a section
    // another thread holds is a caller bug and fails the destroy below.
    if (c->mOwner.load(std::memory_order_relaxed) == detail::CurrentTid()) {
        DWORD depth = c->mDepth;
        c->mDepth = 0;
        c->mOwner.store(0, std::memory_order_relaxed);
        while (depth-- > 0)
            pthread_mutex_unlock(&c->mMutex);
    }
    int err = pthread_mutex_destroy(&c->mMutex);
    if (err) PlatformFatal("DeleteCriticalSection of a section another thread holds", err);
    c->~CsImpl();
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
    CsImpl* c = Cs(cs);
    int err = pthread_mutex_lock(&c->mMutex);
    if (err) PlatformFatal("EnterCriticalSection", err);
    if (c->mDepth++ == 0) c->mOwner.store(detail::CurrentTid(), std::memory_order_relaxed);
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    CsImpl* c = Cs(cs);
    int err = pthread_mutex_trylock(&c->mMutex);
    if (err == EBUSY) return FALSE;
    if (err) PlatformFatal("TryEnterCriticalSection", err);
    if (c->mDepth++ == 0) c->mOwner.store(detail::CurrentTid(), std::memory_order_relaxed);
    return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
    CsImpl* c = Cs(cs);
    // Leaving a section one does not hold corrupts it on Win32; here it is a
    // caller bug caught at once.
    if (c->mOwner.load(std::memory_order_relaxed) != detail::CurrentTid())
        PlatformFatal("LeaveCriticalSection by a thread that does not hold it", EPERM);
    if (--c->mDepth == 0) c->mOwner.store(0, std::memory_order_relaxed);
    int err = pthread_mutex_unlock(&c->mMutex);
    if (err) PlatformFatal("LeaveCriticalSection", err);
}

bool CriticalSectionHeldByMe(CRITICAL_SECTION* cs) {
    return Cs(cs)->mOwner.load(std::memory_order_relaxed) == detail::CurrentTid();
}

} // namespace pl
