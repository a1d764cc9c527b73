// The thread manager: the table of every thread the engine knows, the five
// priority classes, and the three synchronisation objects every module uses:
//
//   ThMutex     a lock (not recursive, no owner; any thread may release it)
//   ThEvent     an auto-reset signal whose fast path avoids the kernel while
//               nobody waits
//   ThTmoEvent  a sleep until a settable millisecond time
//
// A null ThMutex is accepted by acquire, release and destroy and does nothing,
// so modules may run their locking code before their mutex exists.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

#include "platform/win32.h"
#include "qxapi/thread.h"

#include <cstddef>

// Record tags.
constexpr int32 kThThreadTag = int32(FourCC("Thrd")); // 0x64726854
constexpr int32 kThMutexTag = int32(FourCC("Mutx"));  // 0x7874754d
constexpr int32 kThEventTag = int32(FourCC("Evnt"));  // 0x746e7645

// Size of the thread table; also the index reported for an unknown thread.
constexpr int32 kThMaxThreads = 2048;
// Number of priority classes (0 background .. 4 time critical).
constexpr int32 kThPriorityClasses = 5;

enum ThPriorityClass : int32 {
    kThPriBackground = 0,
    kThPriNormal = 1,
    kThPriHigh = 2,
    kThPriVeryHigh = 3,
    kThPriTimeCritical = 4,
};

enum ThThreadKind : int32 {
    kThThreadCreated = 0, // created by ThThreadCreate
    kThThreadPseudo = 1,  // an adopted thread (ThPseudoThreadCreate)
};

// Procedure run by a created thread; its result becomes the exit code.
using ThThreadProc = int32 (*)(void* arg);

// A thread record: 9 int32 fields in this order.
struct ThThreadRec {
    int32 tag;          // kThThreadTag while the record is live
    pl::HANDLE handle;  // kernel thread handle (a real one, never a pseudo handle)
    int32 index;        // slot in the thread table
    void* userData;     // user data word (ThThreadSetInfo)
    int32 userValue;    // user value word (ThThreadSetInfo)
    int32 kind;         // ThThreadKind
    pl::DWORD threadId; // kernel thread id
    ThThreadProc proc;  // thread procedure (created threads)
    void* arg;          // procedure argument
};
static_assert(sizeof(ThThreadRec) == 36);
static_assert(offsetof(ThThreadRec, tag) == 0);
static_assert(offsetof(ThThreadRec, handle) == 4);
static_assert(offsetof(ThThreadRec, index) == 8);
static_assert(offsetof(ThThreadRec, userData) == 12);
static_assert(offsetof(ThThreadRec, userValue) == 16);
static_assert(offsetof(ThThreadRec, kind) == 20);
static_assert(offsetof(ThThreadRec, threadId) == 24);
static_assert(offsetof(ThThreadRec, proc) == 28);
static_assert(offsetof(ThThreadRec, arg) == 32);
using ThThread = ThThreadRec*;

// An event: bit 0 of the state word is set while the event is not signalled.
struct ThEventRec {
    int32 tag;   // kThEventTag
    int16 state; // bit 0: not signalled
    int16 pad;
    int32 waiters;     // threads waiting (or about to wait) in the kernel
    pl::HANDLE kevent; // auto-reset kernel event
};
static_assert(offsetof(ThEventRec, tag) == 0);
static_assert(offsetof(ThEventRec, state) == 4);
static_assert(offsetof(ThEventRec, waiters) == 8);
static_assert(offsetof(ThEventRec, kevent) == 12);
using ThEvent = ThEventRec*;

// A mutex: count -1 free, 0 held, n > 0 held with n waiters, and for a mutex
// that favours one thread (ThMutexFavour) kThMutexBiased: held by the bias
// (below). Compiled code relies on the first three fields; the holder and the
// bias fields after them are the engine's own.
struct ThMutexRec {
    int32 count;
    ThEvent event;
    int32 tag;     // kThMutexTag
    uInt32 holder; // thread id of the holder, 0 when free
    // The bias. favoured: the favoured thread's token (&tThMutexSelf), null
    // for a mutex that favours none; set once, before other threads use it.
    const void* favoured;
    uInt8 biasInside; // the favoured thread holds it through the bias; written by that thread only
    uInt8 pad[3];
    int32 biasStreak;    // the favoured thread's releases since the bias went; holders only
    int32 biasAfter;     // releases after which the favoured thread takes the bias again; holders only
    ThEvent biasRevoked; // wakes a revoker waiting for the favoured thread to leave
};
static_assert(offsetof(ThMutexRec, count) == 0);
static_assert(offsetof(ThMutexRec, event) == 4);
static_assert(offsetof(ThMutexRec, tag) == 8);
using ThMutex = ThMutexRec*;

// A timed event: the waiter sleeps until the wake-up time (MilliSecs clock,
// 0 = none) or until the time is changed.
struct ThTmoEventRec {
    int32 tag;                 // kThEventTag
    uInt32 wakeTime;           // ms of the MilliSecs clock; 0 = none
    pl::CRITICAL_SECTION lock; // guards wakeTime
    pl::HANDLE kevent;         // auto-reset kernel event
};
static_assert(offsetof(ThTmoEventRec, tag) == 0);
static_assert(offsetof(ThTmoEventRec, wakeTime) == 4);
static_assert(offsetof(ThTmoEventRec, lock) == 8);
using ThTmoEvent = ThTmoEventRec*;

// A 64-bit count of 100-ns units, high word first.
struct Time64 {
    uInt32 hi;
    uInt32 lo;
};
static_assert(sizeof(Time64) == 8);

// ---- Start and end --------------------------------------------------------

// Starts the manager (does nothing when already started): the table, the
// priority classes (defaults, then the preference reader), the main thread's
// record in slot 0, the "gCreateThread" mutex.
MgErr ThInit();
// Ends the manager; destroys "gCreateThread". Safe when not started.
void ThExit();
bool ThIsInitialised();

// ThInit reads the five "thpri_*" preference values from the preference
// file (CfgRead); a key that is absent keeps its default.

// ---- Threads --------------------------------------------------------------

// Creates a kernel thread running proc(arg). 2 when out of memory or the
// table is full ("Thread Array full!!"); *out is null on failure. The new
// thread's slot is reserved before it starts, so the procedure sees its own
// record and index at once.
MgErr ThThreadCreate(ThThread* out, ThThreadProc proc, void* arg);
// Adopts the calling thread (kind 1); same failures as ThThreadCreate.
MgErr ThPseudoThreadCreate(ThThread* out);
// Removes a thread: frees its slot, waits for a created thread to end (up to
// the terminate time-out) and frees the record. Null does nothing. A thread
// that still runs after the wait (the kernel does not terminate threads) is
// given up on: it keeps its record, out of the table (its index reads as
// kThMaxThreads), and frees it as it leaves; whatever else it uses is its
// owner's to keep alive.
void ThThreadDestroy(ThThread t);
// Waits for a kernel thread to end (up to the terminate time-out) and closes
// its handle.
void SysThreadDestroy(pl::HANDLE handle);
// How long SysThreadDestroy waits before it tries to terminate (10000 ms by
// default; tests shorten it).
void ThSetTerminateTimeout(uInt32 ms);

// Sets the kernel priority of class cls (0..4). Always 0.
MgErr ThThreadSetPriority(ThThread t, int32 cls);
// Reads (oldValue not null) and/or replaces (newValue not null) one entry of
// the priority-class table; 1 for a class outside 0..4.
MgErr ThPriorityMapGetSet(int32 cls, const int32* newValue, int32* oldValue);
// Copies the three priority limits {1, 3, 1}.
void ThGetPriorityLimits(int32 limits[3]);

// The caller's record; null before ThInit or for a thread the manager does
// not know.
ThThread ThThreadSelf();
Bool32 ThIsMainThread();
// Table index of t (of the caller when t is null); kThMaxThreads for a bad
// record, after a DWarn.
int32 ThThreadGetIndex(ThThread t);
void ThThreadSetInfo(ThThread t, void* data, int32 value);
// Reads the user words; a null t reads as 0 and null.
int32 ThThreadGetInfo(ThThread t, void** data);
Bool32 ThThreadIsRunning(ThThread t);
// Kernel plus user time of the calling thread.
void ThThreadCPUTime(Time64* out);
int32 ThStartupHook();

// Reserved for tests and diagnostics: the number of occupied table slots.
int32 ThThreadCount();

// ---- Mutexes (exported) ---------------------------------------------------

// Debug builds record the holder of every mutex. ThMutexHeldByMe is true when
// the calling thread acquired m and has not released it, and for a null mutex
// (which locks nothing, so every thread "holds" it). For assertions only.
// QX_ASSERT_HELD(m), the first line of every helper named ...Locked, ends the
// process with a report at its own site when the caller does not hold m;
// release builds drop it.
#ifndef NDEBUG
bool ThMutexHeldByMe(ThMutex m);
void ThMutexAssertHeld(ThMutex m, const char* file, int32 line);
#define QX_ASSERT_HELD(m) ThMutexAssertHeld((m), __FILE__, __LINE__)
#else
#define QX_ASSERT_HELD(m) ((void)0)
#endif

// ---- Biased mutexes ----
//
// A mutex taken over and over by one thread (the user-interface thread's
// reference lock) may favour that thread: while no other thread wants it,
// the favoured thread takes and frees it with plain stores and loads, no
// locked instruction. The bias is taken by the favoured thread's release once
// it has freed the mutex biasAfter times since the bias last went, when
// nobody waits: the count becomes kThMutexBiased instead of -1. From then on
// the mutex is the favoured thread's whenever its biasInside byte is set.
//
// Entering (favoured thread): set biasInside, then read the count; still
// kThMutexBiased: held. Leaving: clear biasInside, then read the count; no
// longer kThMutexBiased: a revoker may wait, wake it.
// Any other thread revokes: it takes the count from kThMutexBiased to 0 (one
// compare-and-swap: it holds the mutex from then on, the ordinary way), has
// every thread pass a full barrier (pl::BarrierOnAllThreads), and waits until
// biasInside reads 0. Take the favoured thread's barrier point P:
//   - its store of biasInside came before P: the revoker's read after the
//     barrier sees it set and waits for the leave, whose read of the count
//     (after P) sees the bias gone and wakes it;
//   - its store came after P: so did its read of the count, which sees the
//     revoker's 0 (stored before the barrier began): it clears biasInside,
//     wakes the revoker and queues as any thread does.
// So the two never hold it together; no locked instruction on the favoured
// thread's side, one barrier per revocation on the other. Each revocation
// doubles biasAfter (up to a bound), so a mutex that other threads keep
// taking pays a barrier rarely. A mutex that compiled code takes directly
// must not favour a thread.
constexpr int32 kThMutexBiased = -2;

// The calling thread's token (its address is the token).
extern __thread uInt8 tThMutexSelf;

// Makes m favour the calling thread; kMgErrGeneric where the barrier does not
// work here (m then stays an ordinary mutex). Call before other threads use m.
MgErr ThMutexFavour(ThMutex m);

// The favoured thread's biased entrance; false when m is not biased (or the
// bias is being revoked): take it the ordinary way.
void ThMutexBiasBackOff(ThMutex m);
inline bool ThMutexEnterBiased(ThMutex m) {
    if (__atomic_load_n(&m->count, __ATOMIC_RELAXED) != kThMutexBiased) return false;
    __atomic_store_n(&m->biasInside, uInt8(1), __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST); // a revoker's barrier orders the store before the load
    if (__atomic_load_n(&m->count, __ATOMIC_ACQUIRE) == kThMutexBiased) return true;
    ThMutexBiasBackOff(m);
    return false;
}

// The favoured thread's biased exit (biasInside set).
void ThMutexBiasWake(ThMutex m);
inline void ThMutexLeaveBiased(ThMutex m) {
    __atomic_store_n(&m->biasInside, uInt8(0), __ATOMIC_RELEASE);
    __atomic_signal_fence(__ATOMIC_SEQ_CST); // as above
    if (__atomic_load_n(&m->count, __ATOMIC_RELAXED) != kThMutexBiased) ThMutexBiasWake(m);
}

// ThMutexAcquire and ThMutexRelease with the uncontended case inline: a free
// mutex taken, a mutex nobody waits for freed, exactly as their first step
// does, and the favoured thread's biased entrance and exit. Only release
// builds take the inline step: debug builds record the holder of every mutex,
// so everything there goes to the out-of-line calls.
inline void ThMutexEnter(ThMutex m) {
#ifdef NDEBUG
    if (m) {
        if (m->favoured == &tThMutexSelf && ThMutexEnterBiased(m)) return;
        int32 c = -1;
        if (__atomic_compare_exchange_n(&m->count, &c, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    }
#endif
    ThMutexAcquire(m);
}

inline void ThMutexLeave(ThMutex m) {
#ifdef NDEBUG
    if (m) {
        if (m->favoured == &tThMutexSelf) {
            if (m->biasInside)
                ThMutexLeaveBiased(m);
            else
                ThMutexRelease(m); // counts towards the bias
            return;
        }
        int32 c = 0;
        if (__atomic_compare_exchange_n(&m->count, &c, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    }
#endif
    ThMutexRelease(m);
}

// Holds a ThMutex for the lifetime of the object (null accepted).
class ThMutexLock {
public:
    explicit ThMutexLock(ThMutex m) : mMutex(m) { ThMutexEnter(mMutex); }
    ~ThMutexLock() { ThMutexLeave(mMutex); }
    ThMutexLock(const ThMutexLock&) = delete;
    ThMutexLock& operator=(const ThMutexLock&) = delete;

private:
    ThMutex mMutex;
};

// ---- Events ---------------------------------------------------------------

MgErr ThEventCreate(ThEvent* out, const char* unused, Bool32 initiallySet);
void ThEventDestroy(ThEvent e);
// 1 when a waiter was woken through the kernel, else 0.
int32 ThEventSignal(ThEvent e);
void ThEventWait(ThEvent e);
// True when the signal was taken; ms -1 waits without end. The time-out is
// a deadline: spurious wake-ups do not restart it.
Bool32 ThEventWaitTimeout(ThEvent e, int32 ms);
// On the main thread runs a main-loop pass before each wait.
void ThEventWaitPumping(ThEvent e, int32 arg);

// ---- Timed events ---------------------------------------------------------

MgErr ThTmoEventCreate(ThTmoEvent* out, const char* name = nullptr);
void ThTmoEventDestroy(ThTmoEvent t);
// Sets the wake-up time (MilliSecs clock; 0 = none) and wakes the waiter.
void ThTmoEventSetTime(ThTmoEvent t, uInt32 ms);
// Sleeps until the wake-up time has come.
void ThTmoEventWait(ThTmoEvent t);
// Sleeps until wake when it is later than now; returns the new tick.
uInt32 ThSleepUntil(uInt32 wake, uInt32 now);

// ---- Atomic helpers -------------------------------------------------------

Bool32 ThCompareAndSwap(int32* p, int32 newValue, int32 expected);
int32 ThAtomicExchange(int32* p, int32 value);
// Copies 8 bytes src -> dst (dst -> src when reverse) while holding m
// (unguarded when m is null).
void ThAtomicCopy64(void* dst, void* src, Bool32 reverse, ThMutex m);

// ---- Main-loop pump -------------------------------------------------------

// On the main thread runs one main-loop pass (the pass of gThMainLoopSeams,
// mgsource/threads/thmainloopseams.h: WMainLoop(0, arg) while the window system
// runs); elsewhere does nothing.
void ThPumpMainLoop(int32 arg);

// ---- Clock and sleep (the sleep is taken over later by the main loop) --------

// The millisecond tick (MilliSecs, MillisecCmp) belongs to the time manager.
#include "mgsource/time/timemgr.h"

// Sleeps the calling thread.
void WSleep(int32 ms);
// Every created thread first resets its floating-point unit (InitFPState,
// fpstate.h).

// ---- Application hook -----------------------------------------------------

// The application's run-time globals (MgAppSeams' rtGlobalsInit): 1 at the
// memory manager's start, 0 at the manager's exit or, at the latest, at the
// memory manager's exit. The end reaches the routine that saw the start, once.
using RTGlobalsInitProc = void (*)(int32 start);
void RTGlobalsInit(int32 start);
