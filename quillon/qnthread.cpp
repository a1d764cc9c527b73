// The networking library's thread base and the process-wide thread registry.
//
// Registry state (module globals, made by QnThreadModuleInit):
//   start lock     guards the start count;
//   registry lock  guards everything below;
//   closed         true before the first start-up and after the last
//                  clean-up: no registration is recorded then;
//   entries        thread handle -> exited flag; an exited entry is a thread
//                  that unregistered itself (or while the registry was
//                  closed), whose handle the registry still has to close;
//   live           registrations not yet matched by an unregistration;
//   exited         entries whose flag is set;
//   all-gone       manual-reset event, set while live is 0.
//
//   closed --first QnThreadRegistryStartup--> open
//   open   --last QnThreadRegistryCleanup---> closed (and empty)
//
// Lock order: the start lock before the registry lock. No wait without a
// bound happens under the registry lock (the reap only polls); the clean-up
// holds the start lock while it waits, so a start-up waits for it to end.
//
// The clean-up's waits are bounded: a thread that does not end (or whose
// owner never joins it) in time is given up on: its entry is dropped and it
// no longer counts as live, and its owner's later Join, finding no entry,
// closes the handle itself. The same rule covers a thread started while the
// registry was closed: nothing records it, so its Join closes its handle.
//
// A thread is made suspended and let go only once its handle is stored and
// registered, so that a thread which ends (or joins itself) at once is never
// unregistered before it was registered.

#include "quillon/qnthread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/qnbase.h"

namespace {

using Entries = std::map<uintptr_t, bool>; // ordered by the handle as an unsigned value

std::atomic<bool> gReady{false};
pl::CRITICAL_SECTION gStartLock;
pl::CRITICAL_SECTION gRegistryLock;
int32_t gStartCount = 0;
bool gClosed = true;
Entries* gEntries = nullptr;
int32_t gLive = 0;
int32_t gExited = 0;
pl::HANDLE gAllGone = nullptr;

uintptr_t Key(pl::HANDLE h) {
    return reinterpret_cast<uintptr_t>(h);
}
pl::HANDLE HandleOf(uintptr_t key) {
    return reinterpret_cast<pl::HANDLE>(key);
}

// Closes the handles of exited threads that have ended, once more threads
// have exited than are live. Registry lock held.
void ReapExitedThreads() {
    if (uint32_t(gExited) <= uint32_t(gLive)) return;
    for (auto it = gEntries->begin(); it != gEntries->end();) {
        if (it->second && pl::WaitForSingleObject(HandleOf(it->first), 0) != pl::WAIT_TIMEOUT) {
            pl::CloseHandle(HandleOf(it->first));
            it = gEntries->erase(it);
            --gExited;
        } else {
            ++it;
        }
    }
}

// One fewer live registration. Registry lock held.
void DropLive() {
    if (--gLive == 0) pl::SetEvent(gAllGone);
}

} // namespace

bool QnThreadModuleInit() {
    if (gReady.load()) return true;
    pl::HANDLE allGone = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
    if (allGone == nullptr) return false;
    gAllGone = allGone;
    pl::InitializeCriticalSection(&gStartLock);
    pl::InitializeCriticalSection(&gRegistryLock);
    gEntries = new Entries;
    gStartCount = 0;
    gClosed = true;
    gLive = 0;
    gExited = 0;
    gReady.store(true);
    return true;
}

void QnThreadModuleUninit() {
    if (!gReady.load()) return;
    gReady.store(false);
    // Handles still held (exited threads never reaped, when the library was
    // stopped without its last clean-up) are closed; live threads' owners
    // close theirs in Join.
    for (auto& [key, exited] : *gEntries)
        if (exited) pl::CloseHandle(HandleOf(key));
    delete gEntries;
    gEntries = nullptr;
    pl::DeleteCriticalSection(&gRegistryLock);
    pl::DeleteCriticalSection(&gStartLock);
    pl::CloseHandle(gAllGone);
    gAllGone = nullptr;
}

QnThread::~QnThread() {
    if (mStarted) Join();
}

bool QnThread::Start(uint32_t stackSize) {
    if (mStarted) return false;
    pl::DWORD id = 0;
    pl::HANDLE h = pl::CreateThread(nullptr, stackSize, QnThreadEntry, this, pl::CREATE_SUSPENDED, &id);
    if (h == nullptr) return false;
    mHandle = h;
    mThreadId = id;
    mStarted = true;
    QnRegisterThread(h);
    pl::ResumeThread(h);
    return true;
}

void QnThread::Join() {
    if (!mStarted) return;
    pl::HANDLE h = mHandle;
    uint32_t id = mThreadId;
    mHandle = nullptr;
    mThreadId = 0;
    mStarted = false;
    QnUnregisterThread(h, id);
}

uint32_t QnThread::Wait() {
    if (!mStarted) return pl::WAIT_FAILED;
    return pl::WaitForSingleObject(mHandle, pl::INFINITE);
}

pl::DWORD QnThreadEntry(void* object) {
    // The name the kernel's debugger shows (Linux: the thread's comm).
    pthread_setname_np(pthread_self(), "Quillon Thread");
    static_cast<QnThread*>(object)->Run();
    return 0;
}

void QnThreadYield() {
    pl::Sleep(0);
}

void QnThreadRegistryStartup() {
    if (!gReady.load()) return;
    QnGlobalLock start(&gStartLock);
    if (gStartCount == 0) {
        QnGlobalLock registry(&gRegistryLock);
        gClosed = false;
    }
    ++gStartCount;
}

uint32_t QnThreadRegistryCleanup(uint32_t timeoutMs) {
    if (!gReady.load()) return 0;
    QnGlobalLock start(&gStartLock);
    if (gStartCount == 0) return 0;
    if (--gStartCount > 0) return 0;
    {
        QnGlobalLock registry(&gRegistryLock);
        gClosed = true;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto remaining = [&]() -> pl::DWORD {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left <= 0 ? 0 : pl::DWORD(left);
    };
    pl::WaitForSingleObject(gAllGone, timeoutMs);

    // The walk works on a copy: threads given up on may still unregister
    // while it runs.
    std::vector<uintptr_t> handles;
    {
        QnGlobalLock registry(&gRegistryLock);
        for (auto& entry : *gEntries)
            handles.push_back(entry.first);
    }
    uint32_t givenUp = 0;
    for (uintptr_t key : handles) {
        pl::WaitForSingleObject(HandleOf(key), remaining());
        QnGlobalLock registry(&gRegistryLock);
        auto it = gEntries->find(key);
        if (it == gEntries->end()) continue;
        if (it->second) {
            // Unregistered: the handle is the registry's to close (a thread
            // that has not quite ended yet keeps running without it).
            pl::CloseHandle(HandleOf(key));
        } else {
            // Never unregistered in time: its owner's Join closes the handle.
            ++givenUp;
            DropLive();
        }
        gEntries->erase(it);
    }
    QnGlobalLock registry(&gRegistryLock);
    gExited = 0;
    gEntries->clear();
    return givenUp;
}

void QnRegisterThread(pl::HANDLE thread) {
    if (thread == nullptr || !gReady.load()) return;
    QnGlobalLock registry(&gRegistryLock);
    if (gClosed) return;
    auto [it, added] = gEntries->emplace(Key(thread), false);
    if (!added) return;
    ++gLive;
    pl::ResetEvent(gAllGone);
}

void QnUnregisterThread(pl::HANDLE thread, uint32_t threadId) {
    if (thread == nullptr) return;
    bool self = threadId == pl::GetCurrentThreadId();
    if (!self) pl::WaitForSingleObject(thread, pl::INFINITE);
    if (!gReady.load()) {
        pl::CloseHandle(thread);
        return;
    }
    QnGlobalLock registry(&gRegistryLock);
    auto it = gEntries->find(Key(thread));
    if (it == gEntries->end() || it->second) {
        // Not recorded (started while closed, or given up on by a clean-up):
        // nobody else will close it.
        if (it == gEntries->end()) pl::CloseHandle(thread);
        return;
    }
    if (!gClosed && !self) {
        pl::CloseHandle(thread);
        gEntries->erase(it);
    } else {
        // A thread cannot wait for itself, and while closed the clean-up's
        // walk owns the entries: the handle is closed by a later reap or by
        // that walk.
        it->second = true;
        ++gExited;
    }
    if (!gClosed) ReapExitedThreads();
    DropLive();
}

QnThreadRegistryState QnThreadRegistrySnapshot() {
    if (!gReady.load()) return {0, true, 0, 0, 0};
    QnGlobalLock start(&gStartLock);
    QnGlobalLock registry(&gRegistryLock);
    return {gStartCount, gClosed, gLive, gExited, uint32_t(gEntries->size())};
}

bool QnThreadRegistryHolds(pl::HANDLE thread) {
    if (!gReady.load()) return false;
    QnGlobalLock registry(&gRegistryLock);
    return gEntries->count(Key(thread)) != 0;
}
