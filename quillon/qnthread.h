// The networking library's threads and the process-wide thread registry.
//
// Every library thread is a QnThread: Start runs its Run on a new kernel
// thread named "Quillon Thread" and records the handle in the registry, so
// that the library's counted start-up and clean-up can wait at the end for
// every thread it started, including those that ended by themselves, and
// close their handles.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// How long QnThreadRegistryCleanup waits by default for the library's
// threads before it gives up on them.
constexpr uint32_t kQnThreadCleanupTimeoutMs = 5000;

class QnThread {
public:
    QnThread() = default;
    // Joins the thread when it is still started. A derived class whose Run
    // uses its own members joins in its own destructor, before they go.
    virtual ~QnThread();
    QnThread(const QnThread&) = delete;
    QnThread& operator=(const QnThread&) = delete;

    // The thread's body.
    virtual void Run() = 0;

    // Starts the thread with the given stack size (0: the default; sizes
    // below the platform's minimum are raised to it) and registers it. False,
    // with nothing started or registered, when no thread can be made or this
    // object's thread is already started.
    bool Start(uint32_t stackSize);
    // When started: waits for the thread to end unless called on that very
    // thread, removes it from the registry (which closes its handle) and
    // leaves the object not started.
    void Join();
    // Waits without time-out for the thread to end; WAIT_FAILED when not
    // started.
    uint32_t Wait();

    bool Started() const { return mStarted; }
    pl::HANDLE Handle() const { return mHandle; }
    uint32_t ThreadId() const { return mThreadId; }

private:
    pl::HANDLE mHandle = nullptr;
    uint32_t mThreadId = 0;
    bool mStarted = false;
};

// The start routine of every library thread: runs the object's Run, then 0.
pl::DWORD QnThreadEntry(void* object);
// Gives up the rest of the calling thread's time slice.
void QnThreadYield();

// Counted start of the registry: the first one opens it for registrations.
void QnThreadRegistryStartup();
// Counted stop: the last one closes the registry, waits up to timeoutMs in
// all for every registered thread to be unregistered and to end, closes the
// handles the registry holds and empties it. Returns the number of threads
// given up on (still registered when the time ran out): their owners' Join
// closes their handles later. 0 also for a stop that is not the last one,
// and for one without a matching start.
uint32_t QnThreadRegistryCleanup(uint32_t timeoutMs = kQnThreadCleanupTimeoutMs);
// Records a started thread; ignored while the registry is closed.
void QnRegisterThread(pl::HANDLE thread);
// Waits for the thread to end unless it is the calling thread, and removes
// it: another thread's handle is closed at once; the caller's own stays
// recorded as exited until a later reap or the final clean-up closes it. A
// handle the registry does not hold is closed at once.
void QnUnregisterThread(pl::HANDLE thread, uint32_t threadId);

// What the registry holds, for tests.
struct QnThreadRegistryState {
    int32_t startCount;
    bool closed;
    int32_t live;
    int32_t exited;
    uint32_t entries;
};
QnThreadRegistryState QnThreadRegistrySnapshot();
// True when the registry holds the handle (exited or not).
bool QnThreadRegistryHolds(pl::HANDLE thread);

// The registry's state, made and undone by QnBaseInit and QnBaseUninit.
bool QnThreadModuleInit();
void QnThreadModuleUninit();
