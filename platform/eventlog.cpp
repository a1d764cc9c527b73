// The kernel's event log over a ring of records, its callbacks with the tick
// thread, thread enumeration from /proc/self/task, CPUID and the SIGILL
// form of the invalid-instruction exception.
//
// Locking: one mutex guards the ring and the enumeration cursor; another
// the callback table and the tick thread. Callbacks are called with no lock
// held (they log, which takes the ring's lock). The priority table has its
// own mutex.
#include "platform/eventlog.h"

#include <dirent.h>
#include <signal.h>
#include <ucontext.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace pl {

namespace {

// The ring: a buffer of 32-bit words holding records back to back, wrapping
// at the end; a record is [argument count, id, timestamp low, timestamp
// high, thread, arguments...]. Records are appended at the tail and the
// oldest dropped from the head to make room, so a record never moves: the
// walk keeps the position and sequence number of the next record.
constexpr DWORD kHeaderWords = 5;

// mHead and mTail are word indexes into mRing. They are equal both when the ring is empty and when
// it is exactly full, so mUsedWords tells the two apart. The atomics are read and written without
// mLock.
struct LogState {
    std::mutex mLock;
    std::vector<DWORD> mRing;
    size_t mHead = 0, mTail = 0, mUsedWords = 0;
    uint64_t mHeadSeq = 0, mNextSeq = 0; // sequence of the oldest and of the next record
    // The walk's next record, by sequence number and by position. The position holds only while
    // mCursorSeq is not below mHeadSeq; after that the words there belong to newer records.
    uint64_t mCursorSeq = 0;
    size_t mCursorPos = 0;
    // The arguments of the record last handed out, copied because a record may wrap around the end
    // of the ring and the caller needs them in one piece. There is one such buffer for all
    // walkers.
    std::vector<DWORD> mArgsOut;
    std::atomic<bool> mEnabled{false};
    std::atomic<DWORD> mSubsys{0}, mRealtime{0};

    // Positions may run past the end: in a ring of 16 words, position 17 is word 1. The ring must
    // not be empty, as the remainder would then divide by zero.
    DWORD At(size_t pos) const { return mRing[pos % mRing.size()]; }
    void Put(size_t pos, DWORD v) { mRing[pos % mRing.size()] = v; }
    // Needs at least one record in the ring. A record with 2 arguments takes 7 words, so in a ring
    // of 16 words a head at 12 moves to 19 % 16 = 3.
    void DropOldest() {
        size_t words = kHeaderWords + At(mHead);
        mHead = (mHead + words) % mRing.size();
        mUsedWords -= words;
        mHeadSeq++;
    }
};

LogState& Log() {
    // Never destroyed, so threads that still log while the process exits find it intact.
    static LogState* s = new LogState;
    return *s;
}

struct Callback {
    DWORD kind;
    KernelCallback routine;
    DWORD value;
};

struct CallbackState {
    std::mutex mLock;
    std::condition_variable mCv;
    std::vector<Callback> mList;
    DWORD mPeriod = 1;
    bool mTickRunning = false;
    bool mStopTick = false;
    std::thread mTick;
};

CallbackState& Callbacks() {
    static CallbackState* s = new CallbackState;
    return *s;
}

bool HasTickCallback(const CallbackState& s) {
    return std::any_of(s.mList.begin(), s.mList.end(), [](const Callback& c) { return c.kind == kKernelCallbackTick; });
}

void TickThread() {
    CallbackState& s = Callbacks();
    std::unique_lock<std::mutex> hold(s.mLock);
    while (!s.mStopTick) {
        // The wait gives up the lock while it sleeps and reads mPeriod anew on each pass. The flag
        // is tested again right after it, so a stop request does not cause one more tick.
        s.mCv.wait_for(hold, std::chrono::milliseconds(s.mPeriod));
        if (s.mStopTick) break;
        // RaiseKernelThreadEvent takes this same mutex, so calling it with the lock held would
        // deadlock.
        hold.unlock();
        RaiseKernelThreadEvent(kKernelCallbackTick);
        hold.lock();
    }
}

// Starts or stops the tick thread to match the table and the period (lock held
// on entry; released while joining).
void UpdateTickThread(std::unique_lock<std::mutex>& hold) {
    CallbackState& s = Callbacks();
    // Both conditions are needed: a tick routine registered while the period is 0 starts nothing
    // until SetKernelTickPeriod gives a nonzero one.
    bool want = s.mPeriod > 0 && HasTickCallback(s);
    if (want && !s.mTickRunning) {
        s.mStopTick = false;
        try {
            s.mTick = std::thread(TickThread);
            // Set only once the thread exists. If its creation throws, the flag stays false and
            // the next registration or period change tries again.
            s.mTickRunning = true;
        } catch (...) {
        }
    } else if (!want && s.mTickRunning) {
        s.mStopTick = true;
        s.mCv.notify_all();
        std::thread t = std::move(s.mTick);
        s.mTickRunning = false;
        // The tick thread must take the lock again to see mStopTick and leave its loop, so a join
        // with the lock held would never return.
        hold.unlock();
        // A tick routine may remove itself and so arrive here on the tick thread, which cannot
        // join itself. It is detached instead and ends when the routine returns to the loop.
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
        hold.lock();
    }
}

struct PriorityTable {
    std::mutex mLock;
    std::map<DWORD, int> mByTid;
};

PriorityTable& Priorities() {
    static PriorityTable* t = new PriorityTable;
    return *t;
}

// The open fails when this process has no such thread, which EtsReadThreadInternalInfoId uses as
// its test for an unknown id. The kernel ends the name with a newline, which is cut off.
bool ThreadName(DWORD tid, char* out, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%lu/comm", (unsigned long)tid);
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    if (!std::fgets(out, int(size), f)) out[0] = 0;
    std::fclose(f);
    out[strcspn(out, "\n")] = 0;
    return true;
}

// The invalid-instruction hook.
std::atomic<ExceptionHandlerProc> gIllHandler{nullptr};
// The SIGILL action that was in force before OnSigill; it has meaning only while gIllInstalled is
// true. gIllLock guards both, while gIllHandler is atomic because the signal handler reads it
// without a lock.
struct sigaction gOldIll;
bool gIllInstalled = false;
std::mutex gIllLock;

// Copies the registers out of the signal context, lets the handler change them and writes them
// back; the thread resumes with those values when the signal returns. A handler that leaves eip
// alone runs the same instruction again, while one that adds 2 steps over a two-byte instruction
// such as UD2.
void OnSigill(int, siginfo_t*, void* ctx) {
    auto* uc = static_cast<ucontext_t*>(ctx);
    ExceptionHandlerProc h = gIllHandler.load();
    if (!h) {
        signal(SIGILL, SIG_DFL);
        return; // the instruction faults again, now fatally
    }
    greg_t* g = uc->uc_mcontext.gregs;
    ExceptionRegs r{DWORD(g[REG_EAX]), DWORD(g[REG_EBX]), DWORD(g[REG_ECX]), DWORD(g[REG_EDX]), DWORD(g[REG_EIP])};
    h(&r);
    g[REG_EAX] = greg_t(r.eax);
    g[REG_EBX] = greg_t(r.ebx);
    g[REG_ECX] = greg_t(r.ecx);
    g[REG_EDX] = greg_t(r.edx);
    g[REG_EIP] = greg_t(r.eip);
}

} // namespace

BOOL EtsInitializeLogBuffer(DWORD bytes) {
    LogState& s = Log();
    std::lock_guard<std::mutex> hold(s.mLock);
    std::vector<DWORD> ring;
    try {
        // Whole words only: 30 bytes give 7 words. The new ring is built aside, so when memory
        // runs out the old one and its records stay.
        ring.assign(bytes / 4, 0);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    s.mRing.swap(ring);
    s.mHead = s.mTail = s.mUsedWords = 0;
    // Sequence numbers run on instead of going back to 0; head equal to next is what marks the log
    // as empty.
    s.mHeadSeq = s.mNextSeq;
    return TRUE;
}

void EtsEnableLog(BOOL enable) {
    Log().mEnabled.store(enable != FALSE);
}

BOOL EventLogIsEnabled() {
    return Log().mEnabled.load() ? TRUE : FALSE;
}

void EtsSetSubsysLogFlags(DWORD flags) {
    Log().mSubsys.store(flags);
}
DWORD EventLogSubsysFlags() {
    return Log().mSubsys.load();
}
void EtsSetRealtimeEventLogMask(DWORD mask) {
    Log().mRealtime.store(mask);
}
DWORD EventLogRealtimeMask() {
    return Log().mRealtime.load();
}

uint64_t ReadTimestampCounter() {
    return __rdtsc();
}

void EtsLogEvent(DWORD id, DWORD count, const DWORD* args) {
    LogState& s = Log();
    if (!s.mEnabled.load(std::memory_order_relaxed) || (count && !args)) return;
    // Taken before the lock, so records of two threads may stand in the ring slightly out of
    // timestamp order.
    uint64_t ts = ReadTimestampCounter();
    DWORD thread = GetCurrentThreadId();
    std::lock_guard<std::mutex> hold(s.mLock);
    // Summed in 64 bits: a count of 0xFFFFFFFF plus the header would wrap to 4 in 32 bits and pass
    // the size test below.
    uint64_t words = uint64_t(kHeaderWords) + count;
    // This also turns away each record when the ring has no words, before Put could divide by
    // zero.
    if (words > s.mRing.size()) return;           // could never fit
    // With 16 words, 14 of them used by two 7-word records, a new 7-word record drops one and
    // leaves 7 + 7 = 14 used. The loop ends because the record fits an empty ring.
    while (s.mUsedWords + words > s.mRing.size()) // the ring overwrites its oldest records
        s.DropOldest();
    size_t p = s.mTail;
    s.Put(p, count);
    s.Put(p + 1, id);
    s.Put(p + 2, DWORD(ts));
    s.Put(p + 3, DWORD(ts >> 32));
    s.Put(p + 4, thread);
    for (DWORD i = 0; i < count; i++)
        s.Put(p + kHeaderWords + i, args[i]);
    s.mTail = (p + size_t(words)) % s.mRing.size();
    s.mUsedWords += size_t(words);
    s.mNextSeq++;
}

void EtsLogEventFromBuff(DWORD id, DWORD size, const void* data) {
    if (size && !data) return;
    // Rounds up to whole words: 5 bytes become (5 + 3) / 4 = 2 words, the last three bytes zero. A
    // size of 0 logs a record without arguments.
    std::vector<DWORD> words((size_t(size) + 3) / 4, 0);
    if (size) std::memcpy(words.data(), data, size);
    EtsLogEvent(id, DWORD(words.size()), words.data());
}

BOOL EtsEnumLogEntries(BOOL first, EventLogRecord* entry) {
    LogState& s = Log();
    std::lock_guard<std::mutex> hold(s.mLock);
    // If the walk is due record 3 and the ring has already dropped up to record 5, it goes on at
    // 5.
    if (first || s.mCursorSeq < s.mHeadSeq) { // restart, or the next record was overwritten
        s.mCursorSeq = s.mHeadSeq;
        s.mCursorPos = s.mHead;
    }
    // Reaching mNextSeq ends the walk but keeps the cursor, so a later call with first zero picks
    // up records logged since.
    if (s.mCursorSeq >= s.mNextSeq || s.mRing.empty()) return FALSE;
    size_t p = s.mCursorPos;
    DWORD count = s.At(p);
    s.mArgsOut.resize(count);
    for (DWORD i = 0; i < count; i++)
        s.mArgsOut[i] = s.At(p + kHeaderWords + i);
    if (entry)
        *entry = EventLogRecord{s.At(p + 1), uint64_t(s.At(p + 3)) << 32 | s.At(p + 2), s.At(p + 4), count,
                                s.mArgsOut.data()};
    // Position and sequence number must move together. They also do so when entry is null, which
    // skips a record.
    s.mCursorPos = (p + kHeaderWords + count) % s.mRing.size();
    s.mCursorSeq++;
    return TRUE;
}

BOOL EtsRegisterCallback(DWORD kind, KernelCallback routine, DWORD value, BOOL reg) {
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CallbackState& s = Callbacks();
    std::unique_lock<std::mutex> hold(s.mLock);
    if (reg) {
        // Duplicates are kept: a routine registered twice is called twice per event, and a removal
        // takes out one entry.
        s.mList.push_back(Callback{kind, routine, value});
    } else {
        auto it = std::find_if(s.mList.begin(), s.mList.end(), [&](const Callback& c) {
            return c.kind == kind && c.routine == routine && c.value == value;
        });
        if (it == s.mList.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        s.mList.erase(it);
    }
    UpdateTickThread(hold);
    return TRUE;
}

void RaiseKernelThreadEvent(DWORD kind) {
    std::vector<Callback> list;
    {
        CallbackState& s = Callbacks();
        std::lock_guard<std::mutex> hold(s.mLock);
        // The routines run from a copy with the lock released, so they may register or remove
        // callbacks themselves. Such a change counts from the next event on; a routine removed
        // meanwhile by another thread may still be called once from the copy.
        list = s.mList;
    }
    for (const Callback& c : list)
        if (c.kind == kind) c.routine(kind, c.value);
}

void SetKernelTickPeriod(DWORD ms) {
    CallbackState& s = Callbacks();
    std::unique_lock<std::mutex> hold(s.mLock);
    s.mPeriod = ms; // a running thread picks up a new nonzero period at its next wait
    UpdateTickThread(hold);
}

int EtsEnumerateThreads(DWORD* ids, int max) {
    std::vector<DWORD> all;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d)) {
            char* end = nullptr;
            unsigned long v = std::strtoul(e->d_name, &end, 10);
            // Accepts only names that are a number to the last character, which leaves out "." and
            // "..".
            if (end != e->d_name && *end == 0) all.push_back(DWORD(v));
        }
        closedir(d);
    }
    std::sort(all.begin(), all.end());
    for (int i = 0; i < max && size_t(i) < all.size(); i++)
        ids[i] = all[size_t(i)];
    // The full count, even beyond max: with 6 threads and a max of 4, the four lowest ids are
    // stored and 6 is returned, so the caller can see that its array was too small.
    return int(all.size());
}

BOOL EtsReadThreadInternalInfoId(DWORD id, KernelThreadInfo* out) {
    // Zeroed first, so a thread with no recorded priority that is not the caller reports 0.
    KernelThreadInfo info{};
    info.id = id;
    if (!ThreadName(id, info.name, sizeof info.name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        PriorityTable& t = Priorities();
        std::lock_guard<std::mutex> hold(t.mLock);
        auto it = t.mByTid.find(id);
        if (it != t.mByTid.end())
            info.priority = it->second;
        else if (id == GetCurrentThreadId())
            info.priority = GetThreadPriority(GetCurrentThread());
    }
    if (out) *out = info;
    return TRUE;
}

BOOL EtsReadThreadInternalInfo(HANDLE thread, KernelThreadInfo* out) {
    DWORD id = GetThreadId(thread);
    if (id == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!EtsReadThreadInternalInfoId(id, out)) return FALSE;
    // What the handle itself reports replaces the priority found by id, unless the query fails;
    // then the one found by id stands.
    int p = GetThreadPriority(thread);
    if (out && p != THREAD_PRIORITY_ERROR_RETURN) out->priority = p;
    return TRUE;
}

BOOL SetKernelThreadPriority(HANDLE thread, int priority) {
    BOOL ok = SetThreadPriority(thread, priority);
    DWORD id = GetThreadId(thread);
    // Recorded only after the change succeeded, so the table does not hold a priority that was
    // refused.
    if (ok && id != 0) {
        PriorityTable& t = Priorities();
        std::lock_guard<std::mutex> hold(t.mLock);
        t.mByTid[id] = priority;
    }
    return ok;
}

void CpuId(DWORD leaf, DWORD regs[4]) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(leaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

BOOL EtsSaveExceptionHandler(DWORD exception, SavedExceptionHandler* saved) {
    if (exception != 6 || !saved) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    *saved = SavedExceptionHandler{exception, gIllHandler.load(), true};
    return TRUE;
}

BOOL EtsSetExceptionHandler(DWORD exception, ExceptionHandlerProc handler) {
    if (exception != 6) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(gIllLock);
    // Stored before the signal action is installed, so OnSigill finds a handler from its first
    // signal on. If the installation fails, it is cleared again.
    gIllHandler.store(handler);
    // Replacing one handler by another leaves the signal action alone. Installing it again would
    // save OnSigill itself in gOldIll and lose the action that was there before.
    if (handler && !gIllInstalled) {
        struct sigaction sa {};
        sa.sa_sigaction = OnSigill;
        // Selects the three-argument form of the handler, whose last argument carries the
        // registers OnSigill works on.
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGILL, &sa, &gOldIll) != 0) {
            gIllHandler.store(nullptr);
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        gIllInstalled = true;
    } else if (!handler && gIllInstalled) {
        sigaction(SIGILL, &gOldIll, nullptr);
        gIllInstalled = false;
    }
    return TRUE;
}

BOOL EtsRestoreExceptionHandler(const SavedExceptionHandler* saved) {
    if (!saved || !saved->valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A saved null handler is valid too: passing it on takes the removal branch and puts the
    // earlier SIGILL action back.
    return EtsSetExceptionHandler(saved->exception, saved->handler);
}

} // namespace pl
