// Occurrences and timed handlers.
//
// An Occurrence is a signal that remembers how often it has fired; an
// OccurHdlr is a one-shot callback bound to one occurrence and armed again
// by its owner each time it is wanted. Firing queues every armed handler to
// the thread that armed it; each thread runs its queued handlers from its
// own dispatch step (OccurRunPendingHere). Occurrences can also fire at a
// time of the MilliSecs clock, handlers can time out, and an occurrence can
// be fired from interrupt level through a lock-free table.
//
//     Occurrence occ = AllocOccur();
//     OccurHdlr h = AllocOccurHdlr(occ, Done, &state, nullptr);
//     OnOccurrenceWithTimeout(h, 0, 100);    // arm: Done runs once, on this
//     ...                                    // thread, when occ fires or
//     OccurRunPendingHere();                 // after 100 ms (HandlerTimedOut)
//
// Handler procedures never run with a lock of this module held, so they may
// arm, fire and time occurrences themselves.
#pragma once

#include <cstddef>

#include "mgsource/memory/cookie.h"
#include "qxapi/occur.h"
#include "qxexport.h"
#include "qxtypes.h"

// Errors of this module.
enum : MgErr {
    kMgErrOccurGone = 69,     // the handler's occurrence no longer exists
    kMgErrOccurTableFull = 70 // interrupt table full: the firing is lost
};

// Thread queues: one per thread-table index, and one more (kOccurFiringThread)
// for handlers that run in the firing thread.
constexpr int32 kOccurThreads = 2048;
constexpr int32 kOccurFiringThread = kOccurThreads;

// The two words OccurRunPending looks at for one thread: its handler
// queue's head and the count of interrupt-table firings not yet made. A
// loop that looks for pending handlers on every pass takes them once
// (OccurPendingWordsOf) and calls OccurRunPending only when OccurMayRun
// sees either word set; with both clear that call would do nothing. The
// words live as long as the process.
struct OccurHandlerRecord;
struct OccurPendingWords {
    OccurHandlerRecord* const* queue = nullptr;
    const int32* irqPending = nullptr;
};
// Empty words (both null) for an index outside the table: OccurMayRun is
// then always true, and OccurRunPending decides as before.
OccurPendingWords OccurPendingWordsOf(int32 index);
inline bool OccurMayRun(const OccurPendingWords& w) {
    if (!w.queue) return true;
    return __atomic_load_n(w.irqPending, __ATOMIC_ACQUIRE) > 0 || __atomic_load_n(w.queue, __ATOMIC_ACQUIRE) != nullptr;
}

// Handler flag bits.
enum : int32 {
    kOccurFlagTimedList = 1 << 0,  // in the timed-handler list
    kOccurFlagTimedOut = 1 << 1,   // fired by time-out (HandlerTimedOut)
    kOccurFlagFiredOnArm = 1 << 2, // had fired before it was armed
    kOccurFlagCounting = 1 << 3,   // each arming consumes one firing
};

// Interrupt table: a 16-byte header (its second word points at the device
// manager's countdown counter) and 1023 entries {16-bit busy word, 16 unused
// bits, int32 occurrence}.
constexpr int32 kOccurIrqEntries = 1023;
constexpr int32 kOccurIrqHeader = 16;
constexpr int32 kOccurIrqTableSize = kOccurIrqHeader + kOccurIrqEntries * 8; // 8200
// From this entry on, a firing asks the countdown thread to run at once.
constexpr int32 kOccurIrqUrgentEntry = 1013;

// Start (manager start-up): the locks, the jars, the interrupt table, the
// thread tables, the settings and the timer thread; 2 when out of memory.
MgErr InitOccurrences();
// End (manager exit): leftover occurrences and handlers disposed, the timer
// thread stopped (waiting at most the stop bound), everything freed.
void EndOccurrences();
bool OccurrencesStarted();

// How long EndOccurrences waits for the timer thread (default 2000 ms). When
// the thread does not stop in time the locks and jars it may still use are
// left allocated rather than freed under it.
void OccurSetTimerStopBound(uInt32 ms);

// The timer thread's priority class chosen from the settings (2, 3 or 4;
// their source: OccurSettingSeams, occursettingseams.h).
int32 OccurTimerPriorityClass();

// The device manager points the interrupt table's header at its countdown
// counter; a firing into an entry at kOccurIrqUrgentEntry or later sets the
// counter to 0. Null (the start) is tolerated.
void OccurSetCountdownCounter(int32* counter);
// Sets that counter to 0 (nothing before it is set): the main loop posts
// work, so the clump loop's hold-off of its event check ends at once.
void OccurClearCountdownCounter();

// The calling thread's queue index: its thread-table index, followed through
// its alias, or kOccurFiringThread for a thread without a record.
int32 OccurCallerIndex();
// The thread manager frees a thread-table slot through this (ThThreadDestroy,
// ThExit): freeSlot(arg) runs with "OccMutex" held and answers whether it
// freed slot index. When it did, in the same hold of the lock, the slot's
// alias points at the slot itself again and its notify procedure is gone,
// so the next thread of the slot serves its own queue whether it registers
// or not, and is never notified through what an earlier thread left; other
// slots aliased to it are aliased to themselves; and nothing queued or armed
// for the earlier thread reaches the next one: handlers queued to the slot
// are run by the timer thread (in this call's stead, which may hold locks
// of its own), and a handler armed there runs, when it fires, in the firing
// thread, as one armed by a thread without a slot. Returns what freeSlot
// answered, once calls of the slot's old notify procedure already under way
// have returned. freeSlot may take "gCreateThread" (taken after "OccMutex",
// never before) and nothing of this module; the caller holds neither
// "OccMutex" nor "TimerOccMutex".
//
// A thread the thread manager left running without a slot (its index out of
// range) serves the firing-thread queue: OccurRunPending of the slot it had
// runs that queue instead, and its OccurAliasThread and
// OccurSetThreadNotifyProc answer 1 and change nothing.
bool OccurFreeThreadSlot(int32 index, bool (*freeSlot)(void* arg), void* arg);
// Number of busy interrupt-table entries not yet drained (for tests).
int32 OccurIrqPendingCount();
// Timer threads that have not yet ended, one left behind by an
// EndOccurrences that stopped waiting included (for tests).
int32 OccurTimerThreadsRunning();
