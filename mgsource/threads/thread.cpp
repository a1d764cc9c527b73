// The thread manager. Owns the thread table (2048 slots, slot 0 the main
// thread), the priority-class table, the thread-local slot that holds each
// thread's record, and the ThMutex / ThEvent / ThTmoEvent objects; holds the
// manager layer's application seams (mgappseams.h) and the window system's
// main-loop pass once the window system registers it.
//
// Calls the platform layer (threads, events, critical sections, TLS, clock),
// the memory manager for the records and the real-time event log's
// SetThreadPriority (lock-free) for priority changes. Locking:
//   - "gCreateThread" (a ThMutex) guards the table, the fields written when a
//     record is created and priority changes. It is a leaf lock: nothing else
//     is taken while it is held, except the platform's own internal locks. A
//     slot is freed with the occurrence manager's "OccMutex" held as well
//     (taken first), so that the slot's occurrence entries are reset with it
//     (OccurFreeThreadSlot).
//   - ThMutex counts, event state words and waiter counts change only through
//     locked atomic instructions; the kernel event is touched only when a
//     waiter exists (the fast path of an uncontended lock is one locked add to
//     acquire and one compare-exchange to release).
//   - A ThTmoEvent's wake-up time is guarded by its critical section.
//
// Invariants:
//   1. A created thread's slot is reserved and its record complete before the
//      kernel thread runs (it is created suspended and resumed afterwards), so
//      the procedure sees its own record and index at once; when the table is
//      full the kernel thread is never created.
//   2. ThEvent: bit 0 of the state word is clear exactly while a signal is
//      pending. A waiter announces itself in the waiter count before it tries
//      to take the bit, so a signaller that clears the bit afterwards always
//      sees the waiter and sets the kernel event.
//   3. ThMutex count: -1 free, 0 held, n > 0 held with n waiters. Release
//      never drives the count below -1.

#include "mgsource/threads/thread.h"

#include "mgsource/threads/thmainloopseams.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/pheventlog.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/fpstate.h"
#include "mgsource/threads/mgappseams.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thselfdata.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"

// The calling thread's record, mirrored from its TLS slot: ThThreadSelf is on
// every hot path (the execution context of the thread is found through it),
// and a plain thread-local read costs one instruction where the slot's read
// costs a generation check and a last-error store. Both words are read in
// line by QXThreadSelfDataInLine.
__thread ThThread qxth::tSelf = nullptr;
ThMutex qxth::gCreateThread = nullptr;

namespace {

constexpr int32 kDefaultPriorities[kThPriorityClasses] = {-15, 0, 1, 2, 15};
constexpr const char* kPriorityKeys[kThPriorityClasses] = {"thpri_bgrnd", "thpri_normal", "thpri_high", "thpri_vhigh",
                                                           "thpri_tcrit"};
constexpr int32 kDefaultLimits[3] = {1, 3, 1};
constexpr uInt32 kDefaultTerminateTimeoutMs = 10000;
constexpr int kMutexSpins = 100;

ThThread gThreadTable[kThMaxThreads];
ThThreadRec gMainThreadRec;
pl::DWORD gMainThreadId = 0;
pl::DWORD gTlsSlot = pl::TLS_OUT_OF_INDEXES;
using qxth::gCreateThread;
std::mutex gStartLock; // serialises ThInit and ThExit (constexpr-constructed)
int32 gPriorities[kThPriorityClasses] = {-15, 0, 1, 2, 15};
int32 gLimits[3] = {1, 3, 1};

// The window system's pass, once the window system has registered it.
std::atomic<ThWindowPassProc> gWindowSystemPass{nullptr};

int32 WindowSystemPass(int32 loopForever, int32 wait) {
    ThWindowPassProc pass = gWindowSystemPass.load(std::memory_order_acquire);
    return pass ? pass(loopForever, wait) : 0;
}
constexpr ThMainLoopSeams kThMainLoopReal = {&WindowSystemPass};

void NoSettings() {}
void NoRTGlobals(int32) {}
void NoGlobals(const char*) {}
constexpr MgAppSeams kMgAppLeast{&NoSettings, &NoRTGlobals, &NoGlobals, &NoSettings, &NoSettings};
// The application's globals routine that saw the memory manager's start and
// has not yet seen its end.
std::atomic<RTGlobalsInitProc> gRTGlobalsStarted{nullptr};
uInt32 gTerminateTimeoutMs = kDefaultTerminateTimeoutMs;

template <typename T> T AtomicLoad(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T> void AtomicStore(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// First free slot, or -1. Caller holds gCreateThread.
int32 FindFreeSlot() {
    for (int32 i = 0; i < kThMaxThreads; ++i)
        if (!gThreadTable[i]) return i;
    return -1;
}

pl::HANDLE DuplicateCurrentThreadHandle() {
    pl::HANDLE h = nullptr;
    if (!pl::DuplicateHandle(pl::GetCurrentProcess(), pl::GetCurrentThread(), pl::GetCurrentProcess(), &h, 0, pl::FALSE,
                             pl::DUPLICATE_SAME_ACCESS))
        DWarn("DuplicateHandle of the current thread failed, LastError = 0x%lx", (unsigned long)pl::GetLastError());
    return h;
}

using qxth::tSelf;
// A created thread's own record while the thread may still free it: cleared
// when the thread removes itself (ThThreadDestroy frees the record then).
thread_local ThThread tOwnRecord = nullptr;

// Marks in a created thread's proc field once its procedure has started
// (the field is read only at the start): the thread has left its procedure,
// or ThThreadDestroy gave up waiting for it. Whichever of the two comes
// second frees the record.
const ThThreadProc kProcLeft = reinterpret_cast<ThThreadProc>(uintptr_t(1));
const ThThreadProc kProcGivenUp = reinterpret_cast<ThThreadProc>(uintptr_t(2));

void FreeRecord(ThThread t) {
    std::memset(t, 0, sizeof *t);
    AZDisposePtr(reinterpret_cast<UPtr>(t));
}

void SetSelf(ThThread t) {
    if (gTlsSlot == pl::TLS_OUT_OF_INDEXES) return;
    pl::TlsSetValue(gTlsSlot, t);
    tSelf = t;
}

// Start procedure of every created thread (see invariant 1: the record is
// complete when this runs).
pl::DWORD ThreadStart(pl::LPVOID param) {
    ThThread t = static_cast<ThThread>(param);
    SetSelf(t);
    tOwnRecord = t;
    InitFPState();
    // A destroy that gave up before the procedure even started has left its
    // mark in place of the procedure: nothing is run then.
    ThThreadProc proc = __atomic_load_n(&t->proc, __ATOMIC_ACQUIRE);
    if (proc == kProcGivenUp || proc == kProcLeft) proc = nullptr;
    int32 result = 0;
    if (proc) result = proc(t->arg);
    SetSelf(nullptr);
    // A thread that removed itself has no record any more.
    if (tOwnRecord == t && __atomic_exchange_n(&t->proc, kProcLeft, __ATOMIC_ACQ_REL) == kProcGivenUp) FreeRecord(t);
    tOwnRecord = nullptr;
    return pl::DWORD(result);
}

bool IsThread(ThThread t) {
    return t && t->tag == kThThreadTag;
}

bool IsEvent(ThEvent e) {
    return e && e->tag == kThEventTag;
}

// Takes the pending signal of e (invariant 2): sets bit 0 and answers whether
// it was clear.
bool TryTakeSignal(ThEvent e) {
    return (__atomic_fetch_or(&e->state, int16(1), __ATOMIC_ACQ_REL) & 1) == 0;
}

} // namespace

// ---- Start and end ----------------------------------------------------------

MgErr ThInit() {
    std::lock_guard guard(gStartLock);
    if (gCreateThread) return kMgErrNone;

    std::memset(gThreadTable, 0, sizeof gThreadTable);
    std::memset(&gMainThreadRec, 0, sizeof gMainThreadRec);
    gMainThreadRec.tag = kThThreadTag;

    std::copy(std::begin(kDefaultPriorities), std::end(kDefaultPriorities), gPriorities);
    std::copy(std::begin(kDefaultLimits), std::end(kDefaultLimits), gLimits);
    if (gTlsSlot == pl::TLS_OUT_OF_INDEXES) gTlsSlot = pl::TlsAlloc();
    if (gTlsSlot == pl::TLS_OUT_OF_INDEXES) DWarn("TlsAlloc failed in ThInit");

    for (int32 i = 0; i < kThPriorityClasses; ++i) {
        int32 value = 0;
        if (CfgRead(kCfgInt32, kPriorityKeys[i], &value) == kMgErrNone) gPriorities[i] = value;
    }
    // The classes keep their order whatever the preference file says.
    std::sort(std::begin(gPriorities), std::end(gPriorities));

    gMainThreadId = pl::GetCurrentThreadId();
    gMainThreadRec.threadId = gMainThreadId;
    gMainThreadRec.index = 0;
    gMainThreadRec.kind = kThThreadCreated;
    SetSelf(&gMainThreadRec);
    gMainThreadRec.handle = DuplicateCurrentThreadHandle();
    gThreadTable[0] = &gMainThreadRec;

    ThMutex m = nullptr;
    MgErr err = ThMutexCreate(&m, "gCreateThread");
    if (err) return err;
    AtomicStore(&gCreateThread, m);
    return kMgErrNone;
}

void ThExit() {
    std::lock_guard guard(gStartLock);
    ThMutex m = gCreateThread;
    if (!m) return;
    AtomicStore(&gCreateThread, ThMutex(nullptr));
    ThMutexDestroy(m);
    if (gMainThreadRec.handle) pl::CloseHandle(gMainThreadRec.handle);
    if (pl::GetCurrentThreadId() == gMainThreadId) SetSelf(nullptr);
    std::memset(&gMainThreadRec, 0, sizeof gMainThreadRec);
    OccurFreeThreadSlot(
        0,
        [](void*) {
            gThreadTable[0] = nullptr;
            return true;
        },
        nullptr);
    gMainThreadId = 0;
}

bool ThIsInitialised() {
    return AtomicLoad(&gCreateThread) != nullptr;
}

void ThSetTerminateTimeout(uInt32 ms) {
    gTerminateTimeoutMs = ms;
}

// ---- Threads ----------------------------------------------------------------

MgErr ThThreadCreate(ThThread* out, ThThreadProc proc, void* arg) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!ThIsInitialised()) return kMgErrArg;
    ThThread t = reinterpret_cast<ThThread>(AZNewPClr(sizeof(ThThreadRec)));
    if (!t) return kMgErrMemFull;

    pl::HANDLE handle = nullptr;
    {
        ThMutexLock lock(gCreateThread);
        t->userData = nullptr;
        t->userValue = 0;
        t->proc = proc;
        t->arg = arg;
        t->kind = kThThreadCreated;
        // Reserve the slot first: a full table never starts the thread.
        int32 slot = FindFreeSlot();
        if (slot < 0) {
            DPrintf("Thread Array full!!");
            AZDisposePtr(reinterpret_cast<UPtr>(t));
            return kMgErrMemFull;
        }
        pl::DWORD id = 0;
        handle = pl::CreateThread(nullptr, 0, &ThreadStart, t, pl::CREATE_SUSPENDED, &id);
        if (!handle) {
            DWarn("CreateThread failed, LastError = 0x%lx", (unsigned long)pl::GetLastError());
            AZDisposePtr(reinterpret_cast<UPtr>(t));
            return kMgErrMemFull;
        }
        t->handle = handle;
        t->threadId = id;
        t->tag = kThThreadTag;
        t->index = slot;
        gThreadTable[slot] = t;
    }
    *out = t;
    if (pl::ResumeThread(handle) == 0xFFFFFFFF)
        DWarn("ResumeThread failed, LastError = 0x%lx", (unsigned long)pl::GetLastError());
    return kMgErrNone;
}

MgErr ThPseudoThreadCreate(ThThread* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!ThIsInitialised()) return kMgErrArg;
    ThThread t = reinterpret_cast<ThThread>(AZNewPClr(sizeof(ThThreadRec)));
    if (!t) return kMgErrMemFull;
    {
        ThMutexLock lock(gCreateThread);
        int32 slot = FindFreeSlot();
        if (slot < 0) {
            DPrintf("Thread Array full!!");
            AZDisposePtr(reinterpret_cast<UPtr>(t));
            return kMgErrMemFull;
        }
        t->kind = kThThreadPseudo;
        t->threadId = pl::GetCurrentThreadId();
        SetSelf(t);
        t->handle = DuplicateCurrentThreadHandle();
        t->tag = kThThreadTag;
        t->index = slot;
        gThreadTable[slot] = t;
    }
    *out = t;
    return kMgErrNone;
}

namespace {

// Waits for a kernel thread to end (up to the terminate time-out), tries to
// terminate it after, and closes its handle; false when it may still run.
bool EndThread(pl::HANDLE handle) {
    bool ended = true;
    pl::DWORD code = 0;
    if (pl::GetExitCodeThread(handle, &code)) {
        if (code == pl::STILL_ACTIVE) {
            pl::DWORD r = pl::WaitForSingleObject(handle, gTerminateTimeoutMs);
            if (r == pl::WAIT_TIMEOUT) {
                DPrintf("Terminating thread 0x%lx", (unsigned long)reinterpret_cast<uintptr_t>(handle));
                if (!pl::TerminateThread(handle, 0)) {
                    DPrintf("TerminateThread returns FALSE: why???, LastError = 0x%lx",
                            (unsigned long)pl::GetLastError());
                    ended = false;
                }
            }
        }
    } else {
        DPrintf("GetExitCodeThread returns FALSE, LastError = 0x%lx", (unsigned long)pl::GetLastError());
        DWarn("Terminate thread failed");
        ended = false;
    }
    if (!pl::CloseHandle(handle))
        DWarn("CloseHandle in SysThreadDestroy returns FALSE, LastError = 0x%lx", (unsigned long)pl::GetLastError());
    return ended;
}

} // namespace

void ThThreadDestroy(ThThread t) {
    if (!t) return;
    if (t->tag != kThThreadTag) {
        DWarn("threadp does not have correct verifier in ThThreadDestroy");
        return;
    }
    if (t->kind == kThThreadPseudo) {
        if (ThThreadSelf() == t)
            SetSelf(nullptr);
        else
            DPrintf("WARNING: Destroying PseudoThread from another thread");
        if (t->handle && !pl::CloseHandle(t->handle))
            DWarn("CloseHandle of a PseudoThread failed, LastError = 0x%lx", (unsigned long)pl::GetLastError());
        t->handle = nullptr;
    }
    bool ended = true;
    if (t->kind == kThThreadCreated && t->handle) {
        if (t->threadId == pl::GetCurrentThreadId()) {
            // A thread removing itself cannot wait for its own end.
            SetSelf(nullptr);
            tOwnRecord = nullptr;
            if (!pl::CloseHandle(t->handle))
                DWarn("CloseHandle in SysThreadDestroy returns FALSE, LastError = 0x%lx",
                      (unsigned long)pl::GetLastError());
        } else {
            // The slot stays the thread's until it has ended: a thread still
            // on its way out (or not yet started) keeps reading its own index
            // and may still set its slot's alias or notify procedure.
            ended = EndThread(t->handle);
        }
    }
    // Still running after the wait, and not terminated: the thread keeps its
    // record (it may still read it through ThThreadSelf) but no slot.
    const bool stuck = !ended && t != &gMainThreadRec;
    struct Slot {
        ThThread t;
        int32 index;
    } slot{t, __atomic_load_n(&t->index, __ATOMIC_RELAXED)};
    if (stuck) __atomic_store_n(&t->index, kThMaxThreads, __ATOMIC_RELAXED);
    // The slot's occurrence entries are reset as it is freed: whichever
    // thread takes it next starts without this one's alias and notify
    // procedure.
    const bool freed = OccurFreeThreadSlot(
        slot.index,
        [](void* p) {
            const Slot* s = static_cast<const Slot*>(p);
            ThMutexLock lock(gCreateThread);
            if (s->index < 0 || s->index >= kThMaxThreads || gThreadTable[s->index] != s->t) return false;
            gThreadTable[s->index] = nullptr;
            return true;
        },
        &slot);
    if (!freed) DWarn("disposing thread out of range");
    if (stuck) {
        // Out of the table now; the thread frees its record as it leaves,
        // unless it left meanwhile.
        t->handle = nullptr;
        if (__atomic_exchange_n(&t->proc, kProcGivenUp, __ATOMIC_ACQ_REL) != kProcLeft) return;
    }
    if (t != &gMainThreadRec)
        FreeRecord(t);
    else
        std::memset(t, 0, sizeof *t);
}

void SysThreadDestroy(pl::HANDLE handle) {
    EndThread(handle);
}

MgErr ThThreadSetPriority(ThThread t, int32 cls) {
    if (!t || cls < 0 || cls >= kThPriorityClasses) {
        DWarn("bad argument to ThThreadSetPriority()");
        return kMgErrNone;
    }
    ThMutexLock lock(gCreateThread);
    if (t->tag != kThThreadTag) {
        DWarn("bad argument to ThThreadSetPriority()");
        return kMgErrNone;
    }
    // The engine's SetThreadPriority, not the kernel's: it records the change
    // in the real-time event log when thread tracing is on.
    if (!::SetThreadPriority(t->handle, gPriorities[cls])) DWarn("SetThreadPriority failed");
    return kMgErrNone;
}

MgErr ThPriorityMapGetSet(int32 cls, const int32* newValue, int32* oldValue) {
    if (cls < 0 || cls >= kThPriorityClasses) return kMgErrArg;
    ThMutexLock lock(gCreateThread);
    if (oldValue) *oldValue = gPriorities[cls];
    if (newValue) gPriorities[cls] = *newValue;
    return kMgErrNone;
}

void ThGetPriorityLimits(int32 limits[3]) {
    if (limits) std::copy(gLimits, gLimits + 3, limits);
}

ThThread ThThreadSelf() {
    if (!ThIsInitialised()) return nullptr;
    return tSelf;
}

Bool32 ThIsMainThread() {
    return gMainThreadId != 0 && pl::GetCurrentThreadId() == gMainThreadId;
}

int32 ThThreadGetIndex(ThThread t) {
    if (!t) t = ThThreadSelf();
    if (!IsThread(t)) {
        DWarn("bad ThThread in ThThreadGetIndex()");
        return kThMaxThreads;
    }
    // Set out of range by a ThThreadDestroy that gave up on the thread,
    // while the thread may be reading it.
    return __atomic_load_n(&t->index, __ATOMIC_RELAXED);
}

void ThThreadSetInfo(ThThread t, void* data, int32 value) {
    if (!t) return;
    t->userData = data;
    t->userValue = value;
}

int32 ThThreadGetInfo(ThThread t, void** data) {
    if (!t) {
        if (data) *data = nullptr;
        return 0;
    }
    if (data) *data = t->userData;
    return t->userValue;
}

void* QXThreadSelfData(int32 value) {
    return QXThreadSelfDataInLine(value);
}

Bool32 ThThreadIsRunning(ThThread t) {
    if (!IsThread(t) || !t->handle) return 0;
    pl::DWORD code = 0;
    return pl::GetExitCodeThread(t->handle, &code) && code == pl::STILL_ACTIVE;
}

void ThThreadCPUTime(Time64* out) {
    if (!out) return;
    pl::FILETIME creation{}, exit{}, kernel{}, user{};
    pl::GetThreadTimes(pl::GetCurrentThread(), &creation, &exit, &kernel, &user);
    uInt64 k = uInt64(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime;
    uInt64 u = uInt64(user.dwHighDateTime) << 32 | user.dwLowDateTime;
    uInt64 sum = k + u;
    out->hi = uInt32(sum >> 32);
    out->lo = uInt32(sum);
}

int32 ThStartupHook() {
    return 1;
}

int32 ThThreadCount() {
    ThMutexLock lock(gCreateThread);
    int32 n = 0;
    for (ThThread t : gThreadTable)
        if (t) ++n;
    return n;
}

// ---- Mutexes ------------------------------------------------------------------

MgErr ThMutexCreate(ThMutex* out, const char* /*name: not stored*/) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    ThMutex m = new (std::nothrow) ThMutexRec;
    if (!m) return kMgErrMemFull;
    if (ThEventCreate(&m->event, nullptr, 0) != kMgErrNone) {
        delete m;
        return kMgErrMemFull;
    }
    m->count = -1;
    m->tag = kThMutexTag;
    m->holder = 0;
    m->favoured = nullptr;
    m->biasInside = 0;
    std::memset(m->pad, 0, sizeof m->pad);
    m->biasStreak = 0;
    m->biasAfter = 0;
    m->biasRevoked = nullptr;
    *out = m;
    return kMgErrNone;
}

void ThMutexDestroy(ThMutex m) {
    if (!m) return;
    if (m->tag != kThMutexTag) {
        DWarn("bad mutex verifier in ThMutexDestroy");
        return;
    }
    ThEventDestroy(m->event);
    ThEventDestroy(m->biasRevoked);
    m->tag = 0;
    delete m;
}

namespace {

// Debug builds only: records the holder for ThMutexHeldByMe. Relaxed is
// enough: a thread only compares the word with its own id, which only it
// writes, and only while it holds the mutex.
inline void NoteHolder([[maybe_unused]] ThMutex m, [[maybe_unused]] bool held) {
#ifndef NDEBUG
    __atomic_store_n(&m->holder, held ? uInt32(pl::GetCurrentThreadId()) : 0u, __ATOMIC_RELAXED);
#endif
}

} // namespace

#ifndef NDEBUG
bool ThMutexHeldByMe(ThMutex m) {
    return !m || __atomic_load_n(&m->holder, __ATOMIC_RELAXED) == pl::GetCurrentThreadId();
}

void ThMutexAssertHeld(ThMutex m, const char* file, int32 line) {
    if (!ThMutexHeldByMe(m)) DbgPrintfSite(file, line, "", kDbgAbort).Printf("mutex not held by the caller");
}
#endif

namespace {

// How often the favoured thread frees a mutex before it takes the bias: at
// first, and at most after revocations have doubled it.
constexpr int32 kBiasAfterFirst = 16;
constexpr int32 kBiasAfterMost = 1 << 16;

bool BiasUsable() {
    static const bool usable = pl::BarrierOnAllThreads();
    return usable;
}

bool FavoursMe(ThMutex m) {
    return m->favoured == &tThMutexSelf;
}

// Takes a biased mutex from its favoured thread (see thread.h): false when
// the count was no longer kThMutexBiased. On success the caller holds it.
bool RevokeBias(ThMutex m) {
    int32 c = kThMutexBiased;
    if (!__atomic_compare_exchange_n(&m->count, &c, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return false;
    if (!pl::BarrierOnAllThreads()) DWarn("ThMutexAcquire: the barrier of a bias revocation failed");
    while (__atomic_load_n(&m->biasInside, __ATOMIC_ACQUIRE))
        ThEventWait(m->biasRevoked);
    // The favoured thread has left; the holder's fields are this thread's.
    m->biasStreak = 0;
    m->biasAfter = std::min(m->biasAfter * 2, kBiasAfterMost);
    return true;
}

} // namespace

__thread uInt8 tThMutexSelf = 0;

MgErr ThMutexFavour(ThMutex m) {
    if (!m || !BiasUsable()) return kMgErrGeneric;
    if (!m->biasRevoked && ThEventCreate(&m->biasRevoked, nullptr, 0) != kMgErrNone) return kMgErrMemFull;
    m->biasStreak = 0;
    m->biasAfter = kBiasAfterFirst;
    __atomic_store_n(&m->favoured, static_cast<const void*>(&tThMutexSelf), __ATOMIC_RELEASE);
    return kMgErrNone;
}

void ThMutexBiasBackOff(ThMutex m) {
    __atomic_store_n(&m->biasInside, uInt8(0), __ATOMIC_RELEASE);
    ThMutexBiasWake(m); // the count changed between the two reads: a revoker came
}

void ThMutexBiasWake(ThMutex m) {
    ThEventSignal(m->biasRevoked);
}

void ThMutexAcquire(ThMutex m) {
    if (!m) return;
    if (FavoursMe(m) && ThMutexEnterBiased(m)) {
        NoteHolder(m, true);
        return;
    }
    // Holders keep module locks for short stretches: spin briefly on a free
    // mutex before joining the waiters, which costs a kernel sleep.
    for (int spin = 0; spin < kMutexSpins; ++spin) {
        int32 c = __atomic_load_n(&m->count, __ATOMIC_RELAXED);
        if (c == kThMutexBiased && RevokeBias(m)) {
            NoteHolder(m, true);
            return;
        }
        if (c == -1 && __atomic_compare_exchange_n(&m->count, &c, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            NoteHolder(m, true);
            return;
        }
        if (c > 0) break; // others already wait: queue behind them
        __builtin_ia32_pause();
    }
    // Queue: a non-zero result means another thread holds it: wait for the
    // release that hands it over (invariant 3). A biased mutex is revoked
    // first (an increment would read as free).
    int32 c = __atomic_load_n(&m->count, __ATOMIC_RELAXED);
    for (;;) {
        if (c == kThMutexBiased) {
            if (RevokeBias(m)) {
                NoteHolder(m, true);
                return;
            }
            c = __atomic_load_n(&m->count, __ATOMIC_RELAXED);
            continue;
        }
        if (__atomic_compare_exchange_n(&m->count, &c, c + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    }
    if (c + 1 != 0) ThEventWait(m->event);
    NoteHolder(m, true);
}

void ThMutexRelease(ThMutex m) {
    if (!m) return;
    if (FavoursMe(m)) {
        if (__atomic_load_n(&m->biasInside, __ATOMIC_RELAXED)) {
            NoteHolder(m, false);
            ThMutexLeaveBiased(m);
            return;
        }
        // An ordinary hold of the favoured thread: after enough of them, and
        // when nobody waits, the release takes the bias instead of freeing.
        if (++m->biasStreak >= m->biasAfter) {
            NoteHolder(m, false);
            int32 held = 0;
            if (__atomic_compare_exchange_n(&m->count, &held, kThMutexBiased, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED))
                return;
        }
    }
    int32 c = __atomic_load_n(&m->count, __ATOMIC_RELAXED);
    for (;;) {
        if (c < 0) {
            // Releasing a free mutex would take the count to -2, after which
            // every acquire would wait for ever. Leave it free.
            DWarn("ThMutexRelease of a mutex that is not held");
            return;
        }
        // Any thread may release: the holder is cleared before the count
        // hands the mutex on, so the next holder's note comes after it.
        NoteHolder(m, false);
        if (__atomic_compare_exchange_n(&m->count, &c, c - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    }
    if (c - 1 >= 0) ThEventSignal(m->event);
}

// ---- Events -------------------------------------------------------------------

MgErr ThEventCreate(ThEvent* out, const char* /*unused*/, Bool32 initiallySet) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    ThEvent e = new (std::nothrow) ThEventRec;
    if (!e) return kMgErrMemFull;
    e->kevent = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    if (!e->kevent) {
        delete e;
        return kMgErrMemFull;
    }
    e->tag = kThEventTag;
    e->state = initiallySet ? 0 : 1;
    e->pad = 0;
    e->waiters = 0;
    *out = e;
    return kMgErrNone;
}

void ThEventDestroy(ThEvent e) {
    if (!e) return;
    if (e->tag != kThEventTag) {
        DWarn("bad event verifier in ThEventDestroy");
        return;
    }
    pl::CloseHandle(e->kevent);
    e->tag = 0;
    delete e;
}

int32 ThEventSignal(ThEvent e) {
    if (!IsEvent(e)) {
        DAbort("bad event verifier in ThEventSignal");
        return 0;
    }
    __atomic_fetch_and(&e->state, int16(~1), __ATOMIC_ACQ_REL);
    // Sequentially consistent read: pairs with the waiter's increment that
    // precedes its attempt to take the bit (invariant 2).
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&e->waiters, __ATOMIC_SEQ_CST) != 0) {
        pl::SetEvent(e->kevent);
        return 1;
    }
    return 0;
}

void ThEventWait(ThEvent e) {
    if (!IsEvent(e)) {
        DAbort("bad event verifier in ThEventWait");
        return;
    }
    __atomic_add_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
    while (!TryTakeSignal(e)) {
        if (pl::WaitForSingleObject(e->kevent, pl::INFINITE) == pl::WAIT_FAILED)
            DAbort("Wait for single object failed");
    }
    __atomic_sub_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
}

Bool32 ThEventWaitTimeout(ThEvent e, int32 ms) {
    if (ms == -1) {
        ThEventWait(e);
        return 1;
    }
    if (!IsEvent(e)) {
        DAbort("bad event verifier in ThEventWait");
        return 0;
    }
    if (ms < 0) ms = 0;
    // Waits against a deadline: a wake-up that finds the signal already taken
    // by another waiter waits only for the rest of the time.
    const uInt32 deadline = MilliSecs() + uInt32(ms);
    bool taken = false;
    __atomic_add_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        if (TryTakeSignal(e)) {
            taken = true;
            break;
        }
        int32 remaining = MillisecCmp(deadline, MilliSecs());
        if (remaining < 0) break;
        pl::DWORD r = pl::WaitForSingleObject(e->kevent, pl::DWORD(remaining));
        if (r == pl::WAIT_TIMEOUT) break;
        if (r == pl::WAIT_FAILED) DAbort("Wait for single object failed");
    }
    __atomic_sub_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
    return taken;
}

void ThEventWaitPumping(ThEvent e, int32 arg) {
    for (;;) {
        ThPumpMainLoop(arg);
        if (ThEventWaitTimeout(e, -1)) return;
    }
}

// ---- Timed events -------------------------------------------------------------

MgErr ThTmoEventCreate(ThTmoEvent* out, const char* /*name*/) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    ThTmoEvent t = reinterpret_cast<ThTmoEvent>(AZNewPClr(sizeof(ThTmoEventRec)));
    if (!t) return kMgErrMemFull;
    t->kevent = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    if (!t->kevent) {
        AZDisposePtr(reinterpret_cast<UPtr>(t));
        return kMgErrMemFull;
    }
    pl::InitializeCriticalSection(&t->lock);
    t->tag = kThEventTag;
    t->wakeTime = 0;
    *out = t;
    return kMgErrNone;
}

void ThTmoEventDestroy(ThTmoEvent t) {
    if (!t) return;
    if (t->tag != kThEventTag) {
        DWarn("bad event verifier in ThTmoEventDestroy");
        return;
    }
    pl::CloseHandle(t->kevent);
    pl::DeleteCriticalSection(&t->lock);
    t->tag = 0;
    AZDisposePtr(reinterpret_cast<UPtr>(t));
}

void ThTmoEventSetTime(ThTmoEvent t, uInt32 ms) {
    if (!t) return;
    pl::EnterCriticalSection(&t->lock);
    bool changed = t->wakeTime != ms;
    t->wakeTime = ms;
    pl::LeaveCriticalSection(&t->lock);
    if (changed) pl::SetEvent(t->kevent);
}

void ThTmoEventWait(ThTmoEvent t) {
    if (!t || t->tag != kThEventTag) {
        DAbort("bad event verifier in ThTmoEventWait");
        return;
    }
    for (;;) {
        pl::EnterCriticalSection(&t->lock);
        uInt32 wake = t->wakeTime;
        pl::LeaveCriticalSection(&t->lock);
        pl::DWORD waitMs = pl::INFINITE;
        if (wake != 0) {
            int32 remaining = MillisecCmp(wake, MilliSecs());
            if (remaining <= 0) return;
            if (remaining > 1) remaining -= 1;
            waitMs = pl::DWORD(remaining);
        }
        pl::DWORD r = pl::WaitForSingleObject(t->kevent, waitMs);
        if (r == pl::WAIT_TIMEOUT) return;
        if (r == pl::WAIT_FAILED) DAbort("Wait for single object failed");
        // Woken: the time was changed; read it again.
    }
}

uInt32 ThSleepUntil(uInt32 wake, uInt32 now) {
    int32 d = MillisecCmp(wake, now);
    if (d > 0) {
        WSleep(d);
        return MilliSecs();
    }
    return now;
}

// ---- Atomic helpers -----------------------------------------------------------

Bool32 ThCompareAndSwap(int32* p, int32 newValue, int32 expected) {
    return __atomic_compare_exchange_n(p, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

int32 ThAtomicExchange(int32* p, int32 value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}

void ThAtomicCopy64(void* dst, void* src, Bool32 reverse, ThMutex m) {
    if (!dst || !src) return;
    ThMutexAcquire(m);
    if (reverse)
        std::memcpy(src, dst, 8);
    else
        std::memcpy(dst, src, 8);
    ThMutexRelease(m);
}

// ---- Main-loop pump, sleep, application hook ----------------------------

constinit QXSeam<ThMainLoopSeams> gThMainLoopSeams{&kThMainLoopReal};
constinit QXSeam<MgAppSeams> gMgAppSeams{&kMgAppLeast};

void ThSetWindowSystemPass(ThWindowPassProc pass) {
    gWindowSystemPass.store(pass, std::memory_order_release);
}

void ThPumpMainLoop(int32 arg) {
    if (ThIsMainThread()) gThMainLoopSeams.Now().pass(0, arg);
}

void WSleep(int32 ms) {
    pl::Sleep(ms > 0 ? pl::DWORD(ms) : 0);
}

void InitFPState() {
    const uInt16 controlWord = kFpControlWord;
    __asm__ __volatile__("fninit\n\tfldcw %0" : : "m"(controlWord));
}

void RTGlobalsInit(int32 start) {
    if (start) {
        RTGlobalsInitProc hook = gMgAppSeams.Now().rtGlobalsInit;
        gRTGlobalsStarted.store(hook, std::memory_order_release);
        hook(1);
        return;
    }
    // The end goes, once, to the routine that saw the start.
    if (RTGlobalsInitProc hook = gRTGlobalsStarted.exchange(nullptr, std::memory_order_acq_rel)) hook(0);
}
