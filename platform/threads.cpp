// Threads and thread-local storage over pthreads.
//
// Owns the thread objects: one per thread created here (CreateThread) and one
// made on first need for any other thread (the main thread, threads of
// libraries) when it names itself through GetCurrentThread. A thread object
// is waitable and becomes signalled when its thread ends.
//
// Lifetime. The running thread holds a reference to its own object through
// the thread_local holder below, so the object outlives every closed handle
// while the thread runs. The holder's destructor runs at thread exit however
// the thread ends (return, ExitThread's pthread_exit, a foreign thread's end)
// and records the exit code and times, signals the waiters and drops that
// reference.
//
// Locking. Every mutable field of a thread object is guarded by the
// dispatcher lock (handles.h). While a thread object is not ended under that
// lock its pthread_t is valid, which is what makes pthread_getcpuclockid and
// pthread_setschedparam on other threads safe.

#include "platform/threads.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/handles.h"

namespace pl {

using namespace detail;

namespace {

int64_t TimespecTo100ns(const struct timespec& t) {
    return int64_t(t.tv_sec) * 10000000LL + t.tv_nsec / 100;
}
int64_t TimevalTo100ns(const struct timeval& t) {
    return int64_t(t.tv_sec) * 10000000LL + int64_t(t.tv_usec) * 10;
}

FILETIME ToFileTime(int64_t v) {
    return FILETIME{DWORD(uint64_t(v) & 0xFFFFFFFFu), DWORD(uint64_t(v) >> 32)};
}

int64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

class ThreadObject final : public Waitable {
public:
    ThreadObject() : Waitable(ObjectKind::kThread) { pthread_cond_init(&mGate, nullptr); }
    ~ThreadObject() override { pthread_cond_destroy(&mGate); }

    bool Signalled() const override { return mEnded; }
    void Acquire() override {}

    // All under the dispatcher lock once the thread runs.
    pthread_t mPthread{};
    DWORD mTid = 0; // 0 until the new thread has reported it
    bool mEnded = false;
    DWORD mExitCode = STILL_ACTIVE;
    DWORD mSuspendCount = 0;
    int mPriority = THREAD_PRIORITY_NORMAL;
    int64_t mCreation = 0; // FILETIME units
    int64_t mExit = 0;
    int64_t mKernelTime = 0; // final CPU times, recorded at the end
    int64_t mUserTime = 0;
    pthread_cond_t mGate; // start handshake and the CREATE_SUSPENDED gate

    // Fixed before the thread starts.
    LPTHREAD_START_ROUTINE mProc = nullptr;
    LPVOID mArg = nullptr;
};

// The calling thread's object; ends it at thread exit.
class CurrentThreadHolder {
public:
    constexpr CurrentThreadHolder() = default;
    ~CurrentThreadHolder() { End(); }

    ThreadObject* Get() const { return mObject; }
    // Takes over a reference of obj.
    void Set(ThreadObject* obj) { mObject = obj; }
    void SetExitCode(DWORD code) { mExitCode = code; }

private:
    void End() {
        ThreadObject* t = mObject;
        if (!t) return;
        struct rusage ru {};
        int ru_err = getrusage(RUSAGE_THREAD, &ru) == 0 ? 0 : errno;
        int64_t now = NowFileTime();
        {
            DispatcherGuard hold;
            t->mEnded = true;
            t->mExitCode = mExitCode;
            t->mExit = now;
            if (ru_err == 0) {
                t->mUserTime = TimevalTo100ns(ru.ru_utime);
                t->mKernelTime = TimevalTo100ns(ru.ru_stime);
            }
            WakeWaiters(t);
        }
        mObject = nullptr;
        t->Release();
    }

    ThreadObject* mObject = nullptr;
    DWORD mExitCode = 0; // what a thread ended without ExitThread reports
};

thread_local CurrentThreadHolder tSelf;

bool RealtimeScheduling() {
    // Read once: QXRT_RT is a property of the whole run.
    static const bool on = [] {
        const char* v = std::getenv("QXRT_RT");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

// Kernel priorities -15..15 as SCHED_FIFO 1..31 (dispatcher lock held, thread
// not ended); an errno value.
int ApplyPriority(ThreadObject* t, int priority) {
    struct sched_param sp {};
    sp.sched_priority = priority + 16;
    return pthread_setschedparam(t->mPthread, SCHED_FIFO, &sp);
}

void* ThreadEntry(void* p) {
    auto* t = static_cast<ThreadObject*>(p);
    tSelf.Set(t); // the creator gave this thread its own reference
    {
        DispatcherGuard hold;
        t->mTid = CurrentTid();
        t->mPthread = pthread_self();
        pthread_cond_broadcast(&t->mGate);
        while (t->mSuspendCount > 0)
            pthread_cond_wait(&t->mGate, DispatcherMutex());
    }
    DWORD code = t->mProc(t->mArg);
    tSelf.SetExitCode(code);
    return nullptr; // tSelf's destructor ends the thread object
}

ThreadObject* LookupThread(HANDLE h, ObjectRef& ref) {
    ref = HandleLookup(h, ObjectKind::kThread);
    return static_cast<ThreadObject*>(ref.Get());
}

// Thread-local storage: a global table of slots, a value array per thread.
// Each slot has a generation bumped by TlsAlloc and TlsFree; a thread's value
// counts only when stored under the current generation, so a fresh slot reads
// 0 in every thread without visiting them.
constexpr DWORD kTlsSlots = 128;
constexpr DWORD kErrorNoMoreItems = 259; // Win32 ERROR_NO_MORE_ITEMS

struct TlsSlotState {
    std::mutex mLock;
    bool mUsed[kTlsSlots];
    std::atomic<uint32_t> mGeneration[kTlsSlots];
};
constinit TlsSlotState gTls{};

struct TlsCell {
    LPVOID mValue;
    uint32_t mGeneration;
};
thread_local TlsCell tTls[kTlsSlots];

} // namespace

KernelObject* detail::CurrentThreadObject() {
    ThreadObject* t = tSelf.Get();
    if (t) return t;
    t = new (std::nothrow) ThreadObject;
    if (!t) return nullptr;
    t->mTid = CurrentTid();
    t->mPthread = pthread_self();
    t->mCreation = NowFileTime(); // when first seen: the real start is unknown
    tSelf.Set(t);
    return t;
}

HANDLE CreateThread(void* security, DWORD stackSize, LPTHREAD_START_ROUTINE proc, LPVOID arg, DWORD flags, DWORD* id) {
    (void)security;
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* t = new (std::nothrow) ThreadObject;
    if (!t) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->mProc = proc;
    t->mArg = arg;
    t->mCreation = NowFileTime();
    t->mSuspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;

    // The handle first: a full table fails before a thread exists.
    HANDLE h = HandleInsert(t);
    if (!h) {
        t->Release();
        return nullptr;
    }
    // The creator's reference becomes the running thread's own.

    uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t stack = stackSize == 0 ? kDefaultThreadStack : stackSize < kMinThreadStack ? kMinThreadStack : stackSize;
    stack = (stack + page - 1) / page * page; // 64-bit: a request near 4 GiB does not wrap
    int err = stack > SIZE_MAX ? ENOMEM : 0;
    if (!err) {
        pthread_attr_t attr;
        err = pthread_attr_init(&attr);
        if (!err) {
            err = pthread_attr_setstacksize(&attr, size_t(stack));
            if (!err) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            if (!err) err = pthread_create(&thread, &attr, ThreadEntry, t);
            pthread_attr_destroy(&attr);
        }
    }
    if (err) {
        // No thread ran: drop its reference and the handle.
        t->Release();
        HandleRemove(h);
        SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(err));
        return nullptr;
    }

    // Wait until the thread has reported its id, so that *id is the real one.
    DWORD tid;
    {
        DispatcherGuard hold;
        while (t->mTid == 0)
            pthread_cond_wait(&t->mGate, DispatcherMutex());
        tid = t->mTid;
    }
    if (id) *id = tid;
    return h;
}

DWORD ResumeThread(HANDLE thread) {
    ObjectRef ref;
    ThreadObject* t = LookupThread(thread, ref);
    if (!t) return 0xFFFFFFFF;
    DispatcherGuard hold;
    DWORD previous = t->mSuspendCount;
    if (previous > 0 && --t->mSuspendCount == 0) pthread_cond_broadcast(&t->mGate);
    return previous;
}

HANDLE GetCurrentThread() {
    return kCurrentThreadHandle;
}

DWORD GetCurrentThreadId() {
    return CurrentTid();
}

DWORD GetThreadId(HANDLE thread) {
    if (thread == kCurrentThreadHandle) return GetCurrentThreadId();
    ObjectRef ref;
    ThreadObject* t = LookupThread(thread, ref);
    if (!t) return 0;
    DispatcherGuard hold;
    return t->mTid;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* code) {
    ObjectRef ref;
    ThreadObject* t = LookupThread(thread, ref);
    if (!t) return FALSE;
    if (!code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DispatcherGuard hold;
    *code = t->mEnded ? t->mExitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateThread(HANDLE thread, DWORD code) {
    (void)code;
    ObjectRef ref;
    if (!LookupThread(thread, ref)) return FALSE;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

void ExitThread(DWORD code) {
    // Make sure the thread has an object, so that waiters see the code.
    CurrentThreadObject();
    tSelf.SetExitCode(code);
    pthread_exit(nullptr);
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (priority < THREAD_PRIORITY_IDLE || priority > THREAD_PRIORITY_TIME_CRITICAL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ObjectRef ref;
    ThreadObject* t = LookupThread(thread, ref);
    if (!t) return FALSE;
    DispatcherGuard hold;
    // CreateThread returns a handle only once its thread has reported its id,
    // so the pthread_t is valid here until the thread ends (suspended ones too).
    if (RealtimeScheduling() && !t->mEnded && t->mTid != 0) {
        int err = ApplyPriority(t, priority);
        if (err) {
            SetLastError(Win32ErrorFromErrno(err));
            return FALSE;
        }
    }
    t->mPriority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    ObjectRef ref;
    ThreadObject* t = LookupThread(thread, ref);
    if (!t) return THREAD_PRIORITY_ERROR_RETURN;
    DispatcherGuard hold;
    return t->mPriority;
}

BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
    ObjectRef ref;
    ThreadObject* t = LookupThread(thread, ref);
    if (!t) return FALSE;
    if (!creation || !exit || !kernel || !user) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t kernelTime = 0, userTime = 0;
    if (t == tSelf.Get()) {
        struct rusage ru {};
        if (getrusage(RUSAGE_THREAD, &ru) != 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return FALSE;
        }
        kernelTime = TimevalTo100ns(ru.ru_stime);
        userTime = TimevalTo100ns(ru.ru_utime);
    }
    DispatcherGuard hold;
    if (t->mEnded) {
        kernelTime = t->mKernelTime;
        userTime = t->mUserTime;
    } else if (t != tSelf.Get()) {
        if (t->mTid == 0) { // not yet started: no CPU used
            userTime = 0;
        } else {
            clockid_t cid;
            struct timespec ts;
            int err = pthread_getcpuclockid(t->mPthread, &cid);
            if (!err && clock_gettime(cid, &ts) != 0) err = errno;
            if (err) {
                SetLastError(Win32ErrorFromErrno(err));
                return FALSE;
            }
            userTime = TimespecTo100ns(ts);
        }
    }
    *creation = ToFileTime(t->mCreation);
    *exit = ToFileTime(t->mEnded ? t->mExit : 0);
    *kernel = ToFileTime(kernelTime);
    *user = ToFileTime(userTime);
    return TRUE;
}

void Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    if (ms == INFINITE) {
        for (;;)
            pause();
    }
    struct timespec deadline = DeadlineAfter(ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

DWORD TlsAlloc() {
    std::lock_guard<std::mutex> hold(gTls.mLock);
    for (DWORD i = 0; i < kTlsSlots; i++) {
        if (!gTls.mUsed[i]) {
            gTls.mUsed[i] = true;
            gTls.mGeneration[i].fetch_add(1, std::memory_order_release);
            return i;
        }
    }
    SetLastError(kErrorNoMoreItems);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD slot) {
    std::lock_guard<std::mutex> hold(gTls.mLock);
    if (slot >= kTlsSlots || !gTls.mUsed[slot]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    gTls.mUsed[slot] = false;
    gTls.mGeneration[slot].fetch_add(1, std::memory_order_release);
    return TRUE;
}

LPVOID TlsGetValue(DWORD slot) {
    if (slot >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Win32 clears the last error so that a stored 0 can be told from a failure.
    SetLastError(ERROR_SUCCESS);
    const TlsCell& c = tTls[slot];
    return c.mGeneration == gTls.mGeneration[slot].load(std::memory_order_acquire) ? c.mValue : nullptr;
}

BOOL TlsSetValue(DWORD slot, LPVOID value) {
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(gTls.mLock);
        if (slot >= kTlsSlots || !gTls.mUsed[slot]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        generation = gTls.mGeneration[slot].load(std::memory_order_relaxed);
    }
    tTls[slot] = TlsCell{value, generation};
    return TRUE;
}

namespace {
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    bool known = false;
    bool failed = false;
};
thread_local StackBounds tStackBounds;
} // namespace

bool ThreadStackBounds(uintptr_t* low, uintptr_t* high) {
    StackBounds& b = tStackBounds;
    if (!b.known && !b.failed) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0) {
                b.low = uintptr_t(addr);
                b.high = uintptr_t(addr) + size;
                b.known = true;
            }
            pthread_attr_destroy(&attr);
        }
        if (!b.known) b.failed = true;
    }
    if (low) *low = b.low;
    if (high) *high = b.high;
    return b.known;
}

bool BarrierOnAllThreads() {
    static const bool registered = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

} // namespace pl
