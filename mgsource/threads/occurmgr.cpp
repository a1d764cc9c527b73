// The occurrence manager. Owns the occurrence and handler jars and records,
// the per-thread tables (alias, notify procedure, handler queue) for the
// 2048 thread-table indexes plus the firing-thread queue, the timed-occurrence
// and timed-handler lists, the interrupt table and the timer thread.
//
// Calls the cookie jars for names, the memory manager for records, the
// thread manager for locks, the timed event and the timer thread, and the
// preference file for the timer thread's priority.
//
// Locking. Three ThMutex objects, always taken in this order:
//   "TimerOccMutex"    the timed-occurrence list and the timer's wake-up time
//   "OccMutex"         jars, records, handler lists and the thread queues
//   "gTimedHdlrMutex"  the timed-handler list
// (A thread holding "OccMutex" may take "gTimedHdlrMutex", never the reverse;
// "TimerOccMutex" is never taken with "OccMutex" held. The thread manager's
// "gCreateThread" comes after "OccMutex": a thread-table slot is freed with
// it held, see OccurFreeThreadSlot.) Handler procedures
// always run with none of the three held: the timer thread collects what is
// due under the locks, releases them, and only then fires, so a procedure
// may arm, fire and time occurrences without deadlock. Notify procedures are
// called just after "OccMutex" is let go by the thread that queued the
// handler (a woken thread that goes straight for its queue then finds the
// lock free instead of sleeping on it again); they should not call back into
// this module, except to change their own thread's procedure. A thread's
// notify procedure is changed under "OccMutex", and the change waits until
// calls of the old one that were already collected have returned (all but
// the one it is made from), so its argument may be freed once the change
// returns.
//
// Invariants:
//   1. A handler is in at most one thread queue, exactly while `pending` is
//      set; DeallocOccurHdlr removes it from its queue, so every record
//      reached through a queue, a handler list or the timed list is live.
//   2. A handler's occurrence field is 0 or a live occurrence: DeallocOccur
//      unbinds every handler of its list before the cookie dies.
//   3. Flag bit 0 is set exactly while the handler is in the timed-handler
//      list; both are changed only with "OccMutex" and "gTimedHdlrMutex" held.
//   4. An occurrence's fire time is non-zero exactly while it is in the
//      timed-occurrence list ("TimerOccMutex"). DeallocOccur takes the
//      occurrence out of the list and kills its cookie under "TimerOccMutex",
//      so OccurAtTime never links a record that is being freed.
//   5. Thread indexes are bound-checked before they index a table: a thread
//      without a thread record (index 2048) gets the firing-thread queue, so
//      its handlers run in whichever thread fires them.
//   6. Interrupt-table entries are 64-bit words {busy, occurrence} changed
//      only by compare-and-swap (firing) and exchange (draining), so the busy
//      bit and the occurrence it announces are always seen together; the
//      pending counter tells the dispatch step that entries wait anywhere in
//      the table, not only in the first one.
//   7. A thread-table slot that no thread holds is aliased to itself and has
//      no notify procedure: its entries are reset in the same hold of
//      "OccMutex" as the slot is freed, so a thread that takes it never
//      follows an earlier thread's alias or wakes through its procedure.
//      No other slot stays aliased to a freed one, and nothing of the
//      earlier thread reaches the next thread's queue: handlers queued to
//      the slot move to the firing-thread queue (the timer thread runs
//      them), and a handler armed there before the slot was freed is queued
//      at its firing as one armed by a thread without a slot (its slot
//      generation, taken at arming, no longer matches the slot's).
//   8. A thread left running without a slot (ThThreadDestroy gave up
//      waiting for it; its index is out of range) serves the firing-thread
//      queue whatever slot it names, and changes no slot's alias or notify
//      procedure.

#include "mgsource/threads/occurmgr.h"

#include <sched.h>
#include <time.h>

#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/loopevents.h"
#include "mgsource/threads/occursettingseams.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"

// Handler record (17 int32); named outside this file only as the type of a
// thread's queue head (OccurPendingWords).
struct OccurHandlerRecord;

namespace {

using HdlrRec = OccurHandlerRecord;

// Occurrence record (5 int32).
struct OccurRec {
    uInt32 fireCount;
    HdlrRec* head; // handler list, newest binding first
    Occurrence self;
    uInt32 fireTime; // 0: not in the timed list
    OccurRec* nextTimed;
};
static_assert(sizeof(OccurRec) == 20);

struct HdlrNode {
    OccurHdlr key; // the handler's own cookie
    uInt32 word;   // unused, except the time-out time of the timed node
    HdlrRec* next;
};

} // namespace

struct OccurHandlerRecord {
    int32 armed;
    int32 pending; // queued to a thread
    Occurrence occ;
    uInt32 seen; // fire count consumed
    OccurHdlrProc proc;
    void* arg;
    int32 flags;
    int32 thread; // queue index, kOccurFiringThread for the firing thread
    HdlrNode list;
    HdlrNode queue; // word: the generation of the thread's slot at arming
    HdlrNode timed;
};
static_assert(sizeof(OccurHandlerRecord) == 68);

namespace {

// The timer thread's own state, shared by the thread and the module; freed
// by whichever of the two lets go last (the module abandons it when the
// thread does not stop in time).
struct TimerCtx {
    ThTmoEvent timer;
    ThEvent done;
    ThThread thread;
    int32 stop;
    int32 running;
    int32 refs;
    // Left to the thread when it did not stop in time: the locks, jars and
    // interrupt table it may still touch, freed with the context.
    ThMutex orphanMutexes[3];
    MCCookieJar orphanJars[2];
    UPtr orphanTable;
};

constexpr uInt32 kFirstCount = 2;
// Private flag bit: the handler always runs in the firing thread.
constexpr int32 kFlagImmediate = 1 << 4;
constexpr int32 kBatch = 64;
constexpr uInt32 kDefaultStopBoundMs = 2000;

ThMutex gOccMutex = nullptr;
ThMutex gTimerOccMutex = nullptr;
ThMutex gTimedHdlrMutex = nullptr;
MCCookieJar gOccJar = nullptr;
MCCookieJar gHdlrJar = nullptr;
bool gStarted = false;

int32 gAlias[kOccurThreads];
OccurNotifyProc gNotify[kOccurThreads];
void* gNotifyArg[kOccurThreads];
// Calls of each thread's notify procedure collected under "OccMutex" and not
// yet returned (see Wakes).
int32 gNotifyBusy[kOccurThreads];
// Notify calls owed by collections that had no memory to grow (see Wakes),
// and how many ("OccMutex").
uChar gNotifyOwed[kOccurThreads];
int32 gNotifyOwedCount = 0;
// Times each slot has been freed ("OccMutex"): a handler whose generation
// differs was armed by a thread that has left the slot since.
uInt32 gSlotGen[kOccurThreads];
HdlrRec* gQueue[kOccurThreads + 1];
// Set when handlers of a freed slot were moved to the firing-thread queue:
// the timer thread runs that queue at its next pass, which comes at once.
int32 gOrphansQueued = 0;
OccurRec* gTimedOccs = nullptr;
HdlrRec* gTimedHdlrs = nullptr;

UPtr gIrqTable = nullptr;
int32 gIrqPending = 0;
int32* gCountdown = nullptr;

TimerCtx* gTimer = nullptr;
int32 gTimerThreads = 0; // timer threads not yet ended (an abandoned one included)
uInt32 gStopBoundMs = kDefaultStopBoundMs;
int32 gTimerClass = kThPriVeryHigh;

template <typename T> T Load(T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T> void Store(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

uInt32 NextCount(uInt32 c) {
    // Skips 2, the start value of every handler's seen count, so that a count
    // reached by firing never equals a handler that has consumed nothing.
    ++c;
    return c == kFirstCount ? kFirstCount + 1 : c;
}

bool Earlier(uInt32 a, uInt32 b) {
    return MillisecCmp(a, b) < 0;
}

// ---- Look-ups (caller holds gOccMutex or, for occurrences, TimerOccMutex) ----

OccurRec* LookupOcc(Occurrence c) {
    void* p = nullptr;
    if (!c || !gOccJar || MCGetCookieInfo(gOccJar, c, &p) != kMgErrNone) return nullptr;
    return static_cast<OccurRec*>(p);
}

HdlrRec* LookupHdlr(OccurHdlr c) {
    void* p = nullptr;
    if (!c || !gHdlrJar || MCGetCookieInfo(gHdlrJar, c, &p) != kMgErrNone) return nullptr;
    return static_cast<HdlrRec*>(p);
}

int32 ChainEnd(int32 index) {
    // Aliases always point at a chain end when set, so chains are short and
    // acyclic; the bound only guards against a corrupt table.
    for (int32 i = 0; i < kOccurThreads; ++i) {
        int32 next = Load(&gAlias[index]);
        if (next == index || next < 0 || next >= kOccurThreads) break;
        index = next;
    }
    return index;
}

// The caller's queue index (see OccurCallerIndex); takes no lock, so it may
// run with "OccMutex" held. The index of a thread the thread manager gave up
// waiting for is set out of range as its slot is freed.
int32 CallerIndexLocked() {
    ThThread self = ThThreadSelf();
    if (!self || self->tag != kThThreadTag) return kOccurFiringThread;
    int32 index = __atomic_load_n(&self->index, __ATOMIC_RELAXED);
    if (index < 0 || index >= kOccurThreads) return kOccurFiringThread;
    return ChainEnd(index);
}

// The caller has a thread record but no slot (invariant 8): a thread left
// running by ThThreadDestroy, which may still name the slot it had.
bool CallerLostSlot() {
    ThThread self = ThThreadSelf();
    if (!self || self->tag != kThThreadTag) return false;
    int32 index = __atomic_load_n(&self->index, __ATOMIC_RELAXED);
    return index < 0 || index >= kOccurThreads;
}

// Caller holds gOccMutex.
uInt32 SlotGenLocked(int32 index) {
    return index >= 0 && index < kOccurThreads ? gSlotGen[index] : 0;
}

// ---- Timed-handler list (caller holds gOccMutex) --------------------------------

void UnlinkTimedLocked(HdlrRec* h) { // caller also holds gTimedHdlrMutex
    QX_ASSERT_HELD(gTimedHdlrMutex);
    if (!(h->flags & kOccurFlagTimedList)) return;
    for (HdlrRec** p = &gTimedHdlrs; *p; p = &(*p)->timed.next) {
        if (*p == h) {
            *p = h->timed.next;
            break;
        }
    }
    h->timed.next = nullptr;
    h->timed.word = 0;
    h->flags &= ~kOccurFlagTimedList;
}

void UnlinkTimed(HdlrRec* h) {
    if (!(h->flags & kOccurFlagTimedList)) return;
    ThMutexLock lock(gTimedHdlrMutex);
    UnlinkTimedLocked(h);
}

// ---- Timer re-arming ------------------------------------------------------------

// The earlier of the two lists' first times (0: none). Caller holds
// TimerOccMutex.
uInt32 NextWakeLocked() {
    QX_ASSERT_HELD(gTimerOccMutex);
    uInt32 t1 = gTimedOccs ? gTimedOccs->fireTime : 0;
    uInt32 t2 = 0;
    {
        ThMutexLock lock(gTimedHdlrMutex);
        t2 = gTimedHdlrs ? gTimedHdlrs->timed.word : 0;
    }
    if (!t1) return t2;
    if (!t2) return t1;
    return Earlier(t2, t1) ? t2 : t1;
}

void RearmLocked() {
    QX_ASSERT_HELD(gTimerOccMutex);
    if (!gTimer) return;
    uInt32 t = NextWakeLocked();
    if (Load(&gOrphansQueued)) {
        // Handlers of a freed slot wait in the firing-thread queue: now.
        t = MilliSecs();
        if (t == 0) t = 1;
    }
    ThTmoEventSetTime(gTimer->timer, t);
}

void Rearm() {
    ThMutexLock lock(gTimerOccMutex);
    RearmLocked();
}

// ---- Waking the threads a firing queued handlers to ---------------------------

// The notify procedures a firing owes, collected under "OccMutex" and called
// once the lock is let go (at the latest when the collection goes out of
// scope, which its owner declares before the lock). Each thread is notified
// once per collection however many of its handlers were queued.
// A notify call this thread is making (Wakes::Ring), innermost first: a
// procedure that changes its own thread's procedure, or frees its slot,
// does not wait for the call it is inside.
struct RingFrame {
    int32 index;
    const RingFrame* outer;
};
thread_local const RingFrame* tRinging = nullptr;

class Wakes {
public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() {
        Ring();
        if (mEntries != mInline) delete[] mEntries;
    }

    // Caller holds gOccMutex.
    void Add(int32 idx) {
        QX_ASSERT_HELD(gOccMutex);
        OccurNotifyProc proc = gNotify[idx];
        if (!proc) return;
        for (int32 i = 0; i < mCount; ++i)
            if (mEntries[i].index == idx) return;
        if (mCount == mCap && !Grow()) {
            // No memory for a longer collection: the call is owed, and made
            // once the lock is let go like the others (never under it: the
            // procedure may wait for, or fire, an occurrence).
            if (!gNotifyOwed[idx]) {
                gNotifyOwed[idx] = 1;
                ++gNotifyOwedCount;
            }
            mOwes = true;
            return;
        }
        __atomic_add_fetch(&gNotifyBusy[idx], 1, __ATOMIC_ACQ_REL);
        mEntries[mCount] = Entry{idx, proc, gNotifyArg[idx]};
        ++mCount;
    }

    // Caller does not hold gOccMutex.
    void Ring() {
        for (;;) {
            for (int32 i = 0; i < mCount; ++i) {
                const RingFrame frame{mEntries[i].index, tRinging};
                tRinging = &frame;
                mEntries[i].proc(mEntries[i].arg);
                tRinging = frame.outer;
                __atomic_sub_fetch(&gNotifyBusy[mEntries[i].index], 1, __ATOMIC_ACQ_REL);
            }
            mCount = 0;
            if (!mOwes || !TakeOwed()) return;
        }
    }

private:
    struct Entry {
        int32 index;
        OccurNotifyProc proc;
        void* arg;
    };

    // Calls owed for want of memory, this collection's and any other's
    // still there, as many as the entries hold, taken under the lock;
    // false when there were none.
    bool TakeOwed() {
        ThMutexLock lock(gOccMutex);
        for (int32 idx = 0; gNotifyOwedCount > 0 && idx < kOccurThreads && mCount < mCap; ++idx) {
            if (!gNotifyOwed[idx]) continue;
            gNotifyOwed[idx] = 0;
            --gNotifyOwedCount;
            // A thread that has left its slot meanwhile is owed nothing.
            if (OccurNotifyProc proc = gNotify[idx]) {
                __atomic_add_fetch(&gNotifyBusy[idx], 1, __ATOMIC_ACQ_REL);
                mEntries[mCount] = Entry{idx, proc, gNotifyArg[idx]};
                ++mCount;
            }
        }
        mOwes = gNotifyOwedCount > 0;
        return mCount > 0 || mOwes;
    }

    bool Grow() {
        const int32 cap = mCap * 2;
        auto* grown = new (std::nothrow) Entry[size_t(cap)];
        if (!grown) return false;
        for (int32 i = 0; i < mCount; ++i)
            grown[i] = mEntries[i];
        if (mEntries != mInline) delete[] mEntries;
        mEntries = grown;
        mCap = cap;
        return true;
    }

    static constexpr int32 kInline = 8;
    int32 mCount = 0;
    int32 mCap = kInline;
    Entry mInline[kInline] = {};
    Entry* mEntries = mInline;
    bool mOwes = false; // calls were owed (gNotifyOwed) for want of memory
};

// ---- Handler lists and queues (caller holds gOccMutex) --------------------------

void Unbind(HdlrRec* h) {
    if (OccurRec* o = LookupOcc(h->occ)) {
        for (HdlrRec** p = &o->head; *p; p = &(*p)->list.next) {
            if (*p == h) {
                *p = h->list.next;
                break;
            }
        }
    }
    h->list.next = nullptr;
    h->occ = 0;
}

void RemoveFromQueue(HdlrRec* h) {
    if (!h->pending) return;
    int32 idx = h->thread;
    if (idx < 0 || idx > kOccurFiringThread) idx = kOccurFiringThread;
    for (HdlrRec** p = &gQueue[idx]; *p; p = &(*p)->queue.next) {
        if (*p == h) {
            *p = h->queue.next;
            break;
        }
    }
    h->queue.next = nullptr;
    h->pending = 0;
}

// Queues an armed, bound, unqueued handler to its thread; false otherwise.
// Takes h out of the timed list (with gTimedHdlrMutex when it is still
// there), so the caller must not hold that lock. The thread's notify
// procedure is added to wakes.
bool FireHdlr(HdlrRec* h, bool timedOut, Wakes* wakes) {
    if (!h->occ || !h->armed || h->pending) return false;
    h->armed = 0;
    h->pending = 1;
    UnlinkTimed(h);
    // The flag tells about this firing only: a handler that once timed out
    // and is later fired by its occurrence is not timed out (a stale flag
    // would also keep a counting handler from consuming the firing).
    if (timedOut)
        h->flags |= kOccurFlagTimedOut;
    else
        h->flags &= ~kOccurFlagTimedOut;
    if (h->queue.key != h->list.key || h->queue.next) DWarn("bogus handler list in _FireOccurHdlr()");
    int32 idx = h->thread;
    if (idx < 0 || idx > kOccurFiringThread) idx = kOccurFiringThread;
    // The thread that armed h has left its slot since (invariant 7): h runs
    // in the firing thread, as one armed by a thread without a slot, never
    // in whichever thread holds the slot now.
    if (idx < kOccurThreads && h->queue.word != gSlotGen[idx]) idx = kOccurFiringThread;
    h->thread = idx;
    h->queue.next = gQueue[idx];
    Store(&gQueue[idx], h);
    if (!h->queue.next) QXNoteLoopEvent();
    if (idx < kOccurThreads) wakes->Add(idx);
    return true;
}

void ConsumeCount(HdlrRec* h, const OccurRec* o) {
    if (h->flags & kOccurFlagCounting)
        h->seen = NextCount(h->seen);
    else
        h->seen = o->fireCount;
}

void CallProc(OccurHdlrProc proc, void* arg, OccurHdlr self) {
    if (proc)
        proc(arg);
    else
        DWarn("NULL callback for occurrence handler %x; skipped call", unsigned(self));
}

// Runs a thread queue until it is empty: each handler is taken off under the
// lock and called without it.
void RunQueue(int32 idx) {
    if (idx < 0 || idx > kOccurFiringThread) return;
    for (;;) {
        OccurHdlrProc proc = nullptr;
        void* arg = nullptr;
        OccurHdlr self = 0;
        {
            ThMutexLock lock(gOccMutex);
            // Invariant 8, looked at under the lock that the slot is freed
            // with, before each handler (the slot may be freed while the
            // queue runs): a thread left without its slot runs none of the
            // queue of the slot's next thread.
            if (idx < kOccurThreads && CallerLostSlot()) idx = kOccurFiringThread;
            HdlrRec* h = gQueue[idx];
            if (!h) return;
            Store(&gQueue[idx], h->queue.next);
            h->queue.next = nullptr;
            UnlinkTimed(h);
            h->pending = 0;
            h->armed = 0;
            if (const OccurRec* o = LookupOcc(h->occ)) {
                if (!(h->flags & kOccurFlagCounting))
                    h->seen = o->fireCount;
                else if (!(h->flags & kOccurFlagTimedOut))
                    h->seen = NextCount(h->seen);
            }
            proc = h->proc;
            arg = h->arg;
            self = h->list.key;
        }
        CallProc(proc, arg, self);
    }
}

// Binds h to occ (0: unbinds only). Caller holds gOccMutex. A dead occ is
// refused before anything changes: h keeps its binding, its timed wait and
// its procedure.
MgErr BindLocked(HdlrRec* h, Occurrence occ, OccurHdlrProc proc, void* arg, bool warnNull) {
    QX_ASSERT_HELD(gOccMutex);
    OccurRec* o = nullptr;
    if (occ) {
        o = LookupOcc(occ);
        if (!o) return kMgErrArg;
    }
    UnlinkTimed(h);
    if (h->occ && h->occ != occ) Unbind(h);
    if (occ && h->occ == occ) {
        if (!proc && (h->armed || h->pending))
            DWarn("ARMED AND DANGEROUS! This occurrence is about to fire with a NULL callback proc!");
        h->proc = proc;
        h->arg = arg;
        return kMgErrNone;
    }
    if (!proc && warnNull) DWarn("Setting NULL callback proc");
    h->proc = proc;
    h->arg = arg;
    if (!o) return kMgErrNone;
    if (h->list.next) DWarn("bogus handler list in BindOccurHdlr()");
    h->list.next = o->head;
    o->head = h;
    h->occ = occ;
    h->seen = kFirstCount;
    return kMgErrNone;
}

OccurHdlr NewHdlr(Occurrence occ, OccurHdlrProc proc, void* arg, OccurHdlr* out, int32 thread, int32 flags) {
    if (out) *out = 0;
    if (!Load(&gStarted)) return 0;
    auto* h = reinterpret_cast<HdlrRec*>(AZNewPClr(sizeof(HdlrRec)));
    if (!h) return 0;
    h->seen = kFirstCount;
    if (!proc) DWarn("Setting NULL callback proc");
    h->proc = proc;
    h->arg = arg;
    h->thread = thread;
    h->flags = flags;
    OccurHdlr c = 0;
    {
        ThMutexLock lock(gOccMutex);
        void* rec = h;
        c = MCNewCookie(gHdlrJar, &rec);
        if (c) {
            h->list.key = h->queue.key = h->timed.key = c;
            if (occ && BindLocked(h, occ, proc, arg, false) != kMgErrNone) {
                MCDisposeCookie(gHdlrJar, c, nullptr);
                c = 0;
            }
        }
    }
    if (!c) {
        AZDisposePtr(reinterpret_cast<UPtr>(h));
        return 0;
    }
    if (out) *out = c;
    return c;
}

// Arming, shared by OnOccurrence and OnOccurrenceWithTimeout.
MgErr Arm(OccurHdlr hc, Bool32 ignorePrevious, bool withTimeout, int32 timeoutMs) {
    OccurHdlrProc proc = nullptr;
    void* arg = nullptr;
    MgErr result = kMgErrNone;
    bool rearm = false;
    bool run = false;
    {
        ThMutexLock lock(gOccMutex);
        HdlrRec* h = LookupHdlr(hc);
        if (!h) return kMgErrArg;
        if (withTimeout) h->flags &= ~kOccurFlagTimedOut;
        if (h->pending) return kMgErrNone;
        OccurRec* o = LookupOcc(h->occ);
        if (!o) {
            h->flags |= kOccurFlagTimedOut;
            proc = h->proc;
            arg = h->arg;
            result = kMgErrOccurGone;
            run = true;
        } else {
            if (!(h->flags & kFlagImmediate)) {
                h->thread = CallerIndexLocked();
                h->queue.word = SlotGenLocked(h->thread);
            }
            if (ignorePrevious) h->seen = o->fireCount;
            if (h->seen != o->fireCount) {
                h->flags |= kOccurFlagFiredOnArm;
                h->flags &= ~kOccurFlagTimedOut;
                ConsumeCount(h, o);
                h->armed = 0;
                UnlinkTimed(h);
                proc = h->proc;
                arg = h->arg;
                run = true;
            } else {
                h->armed = 1;
                h->flags &= ~kOccurFlagFiredOnArm;
                if (withTimeout && timeoutMs >= 0) {
                    uInt32 t = MilliSecs() + uInt32(timeoutMs);
                    if (t == 0) t = 1;
                    ThMutexLock timed(gTimedHdlrMutex);
                    // Arming again while armed moves the handler to its new time.
                    UnlinkTimedLocked(h);
                    h->flags |= kOccurFlagTimedList;
                    h->timed.word = t;
                    HdlrRec** p = &gTimedHdlrs;
                    while (*p && !Earlier(t, (*p)->timed.word))
                        p = &(*p)->timed.next;
                    h->timed.next = *p;
                    *p = h;
                    rearm = p == &gTimedHdlrs;
                }
            }
        }
    }
    // "TimerOccMutex" comes before "OccMutex": the timer is re-armed only
    // after the latter is released.
    if (rearm) Rearm();
    if (run) CallProc(proc, arg, hc);
    return result;
}

// ---- Interrupt table --------------------------------------------------------------

uInt64* IrqEntries() {
    UPtr t = Load(&gIrqTable);
    return t ? reinterpret_cast<uInt64*>(t + kOccurIrqHeader) : nullptr;
}

void DrainIrq() {
    uInt64* entries = IrqEntries();
    if (!entries) return;
    // A firing that lands while we walk is caught by the next round or the
    // next dispatch step; the rounds are bounded so that a storm of firings
    // cannot hold a dispatch step forever.
    for (int round = 0; round < 4 && Load(&gIrqPending) > 0; ++round) {
        for (int32 i = 0; i < kOccurIrqEntries; ++i) {
            if (!(__atomic_load_n(&entries[i], __ATOMIC_RELAXED) & 1)) continue;
            uInt64 v = __atomic_exchange_n(&entries[i], uInt64(0), __ATOMIC_ACQ_REL);
            if (!(v & 1)) continue;
            __atomic_sub_fetch(&gIrqPending, 1, __ATOMIC_ACQ_REL);
            Occur(Occurrence(v >> 32));
        }
    }
}

// ---- Timer thread ---------------------------------------------------------------

void ReleaseCtx(TimerCtx* ctx) {
    if (__atomic_sub_fetch(&ctx->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    for (MCCookieJar jar : ctx->orphanJars)
        MCDisposeJar(jar);
    for (ThMutex m : ctx->orphanMutexes)
        ThMutexDestroy(m);
    if (ctx->orphanTable) AZDisposePtr(ctx->orphanTable);
    ThTmoEventDestroy(ctx->timer);
    ThEventDestroy(ctx->done);
    AZDisposePtr(reinterpret_cast<UPtr>(ctx));
}

void ProcessTimers() {
    const uInt32 now = MilliSecs();
    // (a) Timed occurrences: collected under the lock, fired without it.
    for (;;) {
        Occurrence due[kBatch];
        int32 n = 0;
        bool more = false;
        {
            ThMutexLock lock(gTimerOccMutex);
            while (gTimedOccs && MillisecCmp(gTimedOccs->fireTime, now) <= 0 && n < kBatch) {
                OccurRec* o = gTimedOccs;
                gTimedOccs = o->nextTimed;
                o->nextTimed = nullptr;
                o->fireTime = 0;
                due[n++] = o->self;
            }
            more = n == kBatch && gTimedOccs && MillisecCmp(gTimedOccs->fireTime, now) <= 0;
        }
        for (int32 i = 0; i < n; ++i)
            Occur(due[i]);
        if (!more) break;
    }
    // (b) Timed-out handlers: taken off the list and queued in one hold of
    // "OccMutex", so that none can be re-armed in between; the firing-thread
    // queue then runs with no lock held.
    bool fired = false;
    for (;;) {
        int32 n = 0;
        Wakes wakes;
        {
            ThMutexLock lock(gOccMutex);
            HdlrRec* due[kBatch];
            {
                ThMutexLock timed(gTimedHdlrMutex);
                while (gTimedHdlrs && MillisecCmp(gTimedHdlrs->timed.word, now) <= 0 && n < kBatch) {
                    HdlrRec* h = gTimedHdlrs;
                    gTimedHdlrs = h->timed.next;
                    h->timed.next = nullptr;
                    h->timed.word = 0;
                    h->flags &= ~kOccurFlagTimedList;
                    due[n++] = h;
                }
            }
            for (int32 i = 0; i < n; ++i) {
                if (!FireHdlr(due[i], true, &wakes)) DPrintf("Bad occhandler in timeout list");
            }
        }
        fired = fired || n > 0;
        if (n < kBatch) break;
    }
    // Handlers moved from a freed slot's queue run here too, on a thread
    // that holds none of its callers' locks.
    if (__atomic_exchange_n(&gOrphansQueued, 0, __ATOMIC_ACQ_REL)) fired = true;
    if (fired) RunQueue(kOccurFiringThread);
    Rearm();
}

int32 TimerThread(void* p) {
    auto* ctx = static_cast<TimerCtx*>(p);
    ThThreadSetPriority(ThThreadSelf(), gTimerClass);
    // Times set before the thread ran are already in the lists.
    Rearm();
    while (!Load(&ctx->stop)) {
        ThTmoEventWait(ctx->timer);
        if (Load(&ctx->stop)) break;
        ProcessTimers();
    }
    Store(&ctx->running, 0);
    ThEventSignal(ctx->done);
    ReleaseCtx(ctx);
    __atomic_sub_fetch(&gTimerThreads, 1, __ATOMIC_ACQ_REL);
    return 0;
}

bool ReadPreference(const char* key, int32* value) {
    return CfgRead(kCfgBool, key, value) == kMgErrNone;
}

bool ReadSetting(const char* key, bool dflt) {
    int32 v = dflt ? 1 : 0;
    int32 got = 0;
    if (gOccurSettingSeams.Now().read(key, &got)) v = got;
    return v != 0;
}

void ReadSettings() {
    bool veryHigh = ReadSetting("HardWaitVeryHigh", false);
    bool timeCritical = ReadSetting("HardWaitTimeCritical", true);
    if (veryHigh) timeCritical = true;
    gTimerClass = veryHigh ? kThPriHigh : timeCritical ? kThPriVeryHigh : kThPriTimeCritical;
}

MgErr StartTimer() {
    auto* ctx = reinterpret_cast<TimerCtx*>(AZNewPClr(sizeof(TimerCtx)));
    if (!ctx) return kMgErrMemFull;
    if (ThTmoEventCreate(&ctx->timer, "occurrence timer") != kMgErrNone ||
        ThEventCreate(&ctx->done, nullptr, 0) != kMgErrNone) {
        ThTmoEventDestroy(ctx->timer);
        AZDisposePtr(reinterpret_cast<UPtr>(ctx));
        return kMgErrMemFull;
    }
    ctx->running = 1;
    ctx->refs = 2; // the thread and the module
    gTimer = ctx;
    __atomic_add_fetch(&gTimerThreads, 1, __ATOMIC_ACQ_REL);
    if (ThThreadCreate(&ctx->thread, TimerThread, ctx) != kMgErrNone) {
        __atomic_sub_fetch(&gTimerThreads, 1, __ATOMIC_ACQ_REL);
        gTimer = nullptr;
        ctx->refs = 1;
        ReleaseCtx(ctx);
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

// Stops the timer thread and returns its context (still referenced by the
// module); *stopped is false when the thread did not end within the bound.
TimerCtx* StopTimer(bool* stopped) {
    *stopped = true;
    TimerCtx* ctx = gTimer;
    if (!ctx) return nullptr;
    Store(&ctx->stop, 1);
    ThTmoEventSetTime(ctx->timer, MilliSecs() + 1);
    *stopped = !Load(&ctx->running) || ThEventWaitTimeout(ctx->done, int32(gStopBoundMs));
    {
        ThMutexLock lock(gTimerOccMutex);
        gTimer = nullptr;
    }
    if (*stopped)
        ThThreadDestroy(ctx->thread);
    else
        DWarn("EndOccurrences: the timer thread did not stop within %lu ms", (unsigned long)gStopBoundMs);
    return ctx;
}

void DisposeLeftovers(MCCookieJar jar, const char* what, MgErr (*dispose)(MCCookie)) {
    UHandle list = nullptr;
    if (MCGetCookieList(jar, &list) != kMgErrNone || !list) return;
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    if (n > 0) {
        DPrintf("EndOccurrences: %ld leftover %s", long(n), what);
        for (int32 i = 0; i < n; ++i) {
            MCCookie c = 0;
            std::memcpy(&c, *list + 4 + 4 * i, 4);
            dispose(c);
        }
    }
    AZDisposeHandle(list);
}

} // namespace

const OccurSettingSeams kOccurSettingSeamsLeast = {&ReadPreference};
constinit QXSeam<OccurSettingSeams> gOccurSettingSeams{&kOccurSettingSeamsLeast};

// ---- Occurrences --------------------------------------------------------------------

Occurrence AllocOccur(void) {
    if (!Load(&gStarted)) return 0;
    auto* o = reinterpret_cast<OccurRec*>(AZNewPClr(sizeof(OccurRec)));
    if (!o) return 0;
    o->fireCount = kFirstCount;
    Occurrence c = 0;
    {
        ThMutexLock lock(gOccMutex);
        void* rec = o;
        c = MCNewCookie(gOccJar, &rec);
        o->self = c;
    }
    if (!c) AZDisposePtr(reinterpret_cast<UPtr>(o));
    return c;
}

MgErr DeallocOccur(Occurrence occ) {
    OccurRec* o = nullptr;
    Wakes wakes;
    {
        ThMutexLock timerLock(gTimerOccMutex);
        ThMutexLock lock(gOccMutex);
        o = LookupOcc(occ);
        if (!o) return kMgErrArg;
        if (o->fireTime) {
            for (OccurRec** p = &gTimedOccs; *p; p = &(*p)->nextTimed) {
                if (*p == o) {
                    *p = o->nextTimed;
                    break;
                }
            }
            o->fireTime = 0;
            o->nextTimed = nullptr;
        }
        // Armed handlers learn of the end by running once as timed out.
        for (HdlrRec* h = o->head; h;) {
            HdlrRec* next = h->list.next;
            FireHdlr(h, true, &wakes);
            h->list.next = nullptr;
            h->occ = 0;
            h = next;
        }
        o->head = nullptr;
        MCDisposeCookie(gOccJar, occ, nullptr);
    }
    wakes.Ring();
    AZDisposePtr(reinterpret_cast<UPtr>(o));
    RunQueue(kOccurFiringThread);
    return kMgErrNone;
}

Bool32 IsOccurrence(Occurrence x) {
    return gOccJar && MCIsACookie(gOccJar, x);
}

MgErr Occur(Occurrence occ) {
    {
        Wakes wakes;
        ThMutexLock lock(gOccMutex);
        OccurRec* o = LookupOcc(occ);
        if (!o) return kMgErrArg;
        o->fireCount = NextCount(o->fireCount);
        for (HdlrRec* h = o->head; h; h = h->list.next)
            FireHdlr(h, false, &wakes);
    }
    RunQueue(kOccurFiringThread);
    return kMgErrNone;
}

MgErr OccurAtTime(Occurrence occ, uInt32 ms) {
    if (ms == 0) ms = 1;
    ThMutexLock lock(gTimerOccMutex);
    OccurRec* o = LookupOcc(occ);
    if (!o) return kMgErrArg;
    if (o->fireTime == ms) return kMgErrNone;
    if (o->fireTime) {
        for (OccurRec** p = &gTimedOccs; *p; p = &(*p)->nextTimed) {
            if (*p == o) {
                *p = o->nextTimed;
                break;
            }
        }
    }
    // Before the first entry not earlier than ms: among equal times the
    // newest fires first.
    OccurRec** p = &gTimedOccs;
    while (*p && Earlier((*p)->fireTime, ms))
        p = &(*p)->nextTimed;
    o->nextTimed = *p;
    o->fireTime = ms;
    *p = o;
    RearmLocked();
    return kMgErrNone;
}

void OccurCancelTimed(Occurrence occ) {
    ThMutexLock lock(gTimerOccMutex);
    OccurRec* o = LookupOcc(occ);
    if (!o || !o->fireTime) return;
    for (OccurRec** p = &gTimedOccs; *p; p = &(*p)->nextTimed) {
        if (*p == o) {
            *p = o->nextTimed;
            break;
        }
    }
    o->fireTime = 0;
    o->nextTimed = nullptr;
    RearmLocked();
}

// ---- Handlers -------------------------------------------------------------------------

OccurHdlr AllocOccurHdlr(Occurrence occ, OccurHdlrProc proc, void* arg, OccurHdlr* out) {
    return NewHdlr(occ, proc, arg, out, OccurCallerIndex(), 0);
}

OccurHdlr AllocOccurHdlrImmediate(Occurrence occ, OccurHdlrProc proc, void* arg, OccurHdlr* out) {
    return NewHdlr(occ, proc, arg, out, kOccurFiringThread, kFlagImmediate);
}

OccurHdlr AllocCountingOccurHdlr(Occurrence occ, OccurHdlrProc proc, void* arg, OccurHdlr* out) {
    return NewHdlr(occ, proc, arg, out, OccurCallerIndex(), kOccurFlagCounting);
}

MgErr BindOccurHdlr(OccurHdlr h, Occurrence occ, OccurHdlrProc proc, void* arg) {
    ThMutexLock lock(gOccMutex);
    HdlrRec* r = LookupHdlr(h);
    if (!r) return kMgErrArg;
    return BindLocked(r, occ, proc, arg, true);
}

MgErr DeallocOccurHdlr(OccurHdlr h) {
    HdlrRec* r = nullptr;
    {
        ThMutexLock lock(gOccMutex);
        r = LookupHdlr(h);
        if (!r) return kMgErrArg;
        UnlinkTimed(r);
        Unbind(r);
        RemoveFromQueue(r);
        MCDisposeCookie(gHdlrJar, h, nullptr);
    }
    AZDisposePtr(reinterpret_cast<UPtr>(r));
    return kMgErrNone;
}

MgErr OnOccurrence(OccurHdlr h, Bool32 ignorePrevious) {
    return Arm(h, ignorePrevious, false, -1);
}

MgErr OnOccurrenceWithTimeout(OccurHdlr h, Bool32 ignorePrevious, int32 timeoutMs) {
    return Arm(h, ignorePrevious, true, timeoutMs);
}

MgErr CancelOnOccur(OccurHdlr h) {
    ThMutexLock lock(gOccMutex);
    HdlrRec* r = LookupHdlr(h);
    if (!r) return kMgErrArg;
    if (const OccurRec* o = LookupOcc(r->occ)) r->seen = o->fireCount;
    r->armed = 0;
    UnlinkTimed(r);
    return kMgErrNone;
}

Bool32 HandlerTimedOut(OccurHdlr h) {
    ThMutexLock lock(gOccMutex);
    HdlrRec* r = LookupHdlr(h);
    return r && (r->flags & kOccurFlagTimedOut);
}

Bool32 HandlerFiredOnArm(OccurHdlr h) {
    ThMutexLock lock(gOccMutex);
    HdlrRec* r = LookupHdlr(h);
    return r && (r->flags & kOccurFlagFiredOnArm);
}

MgErr OccurHdlrFireNow(OccurHdlr h) {
    bool immediate = false;
    {
        Wakes wakes;
        ThMutexLock lock(gOccMutex);
        HdlrRec* r = LookupHdlr(h);
        if (!r) return kMgErrArg;
        immediate = FireHdlr(r, true, &wakes) && r->thread == kOccurFiringThread;
    }
    if (immediate) RunQueue(kOccurFiringThread);
    return kMgErrNone;
}

// ---- Interrupt-safe firing ----------------------------------------------------------

MgErr InterruptSafeOccur(Occurrence occ) {
    uInt64* entries = IrqEntries();
    if (!entries) return kMgErrArg;
    const uInt64 mine = uInt64(1) | uInt64(occ) << 32;
    for (int32 i = 0; i < kOccurIrqEntries; ++i) {
        uInt64 cur = __atomic_load_n(&entries[i], __ATOMIC_RELAXED);
        for (;;) {
            if (cur == mine) return kMgErrNone; // already announced, not yet drained
            if (cur & 1) break;                 // busy with another occurrence
            // The busy bit and the occurrence are published together.
            if (__atomic_compare_exchange_n(&entries[i], &cur, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                __atomic_add_fetch(&gIrqPending, 1, __ATOMIC_ACQ_REL);
                if (i >= kOccurIrqUrgentEntry) {
                    int32** slot = reinterpret_cast<int32**>(Load(&gIrqTable) + 4);
                    if (int32* counter = __atomic_load_n(slot, __ATOMIC_ACQUIRE))
                        __atomic_store_n(counter, 0, __ATOMIC_RELEASE);
                }
                QXNoteLoopEvent();
                return kMgErrNone;
            }
        }
    }
    return kMgErrOccurTableFull;
}

MgErr OccurIfValid(Occurrence occ) {
    return InterruptSafeOccur(occ);
}

int32 OccurTimerThreadsRunning() {
    return Load(&gTimerThreads);
}

int32 OccurIrqPendingCount() {
    int32 n = Load(&gIrqPending);
    return n > 0 ? n : 0;
}

void OccurSetCountdownCounter(int32* counter) {
    Store(&gCountdown, counter);
    if (UPtr t = Load(&gIrqTable)) __atomic_store_n(reinterpret_cast<int32**>(t + 4), counter, __ATOMIC_RELEASE);
}

void OccurClearCountdownCounter() {
    // Ordered after the post's own writes and before any later look of the
    // loop (which sets the counter with an exchange before it looks).
    if (int32* counter = Load(&gCountdown)) {
        __atomic_store_n(counter, 0, __ATOMIC_SEQ_CST);
        QXNoteLoopEvent();
    }
}

// ---- Thread tables and dispatch -------------------------------------------------------

int32 OccurCallerIndex() {
    return CallerIndexLocked();
}

MgErr OccurAliasThread(int32 index, int32 target) {
    if (index < 0 || index >= kOccurThreads || target < 0 || target >= kOccurThreads) return kMgErrArg;
    ThMutexLock lock(gOccMutex);
    // A thread left without its slot would change the slot's next thread.
    if (CallerLostSlot()) return kMgErrArg;
    // A slot aliased to itself serves its own queue, whatever an earlier
    // thread of the same slot was aliased to: following that thread's stale
    // alias would hand the new thread's handlers to a queue nobody runs.
    Store(&gAlias[index], target == index ? index : ChainEnd(target));
    return kMgErrNone;
}

namespace {

// Moves the handlers queued to a freed slot to the front of the
// firing-thread queue, in their order; true when there were any. Caller
// holds gOccMutex.
bool MoveOrphansLocked(int32 index) {
    QX_ASSERT_HELD(gOccMutex);
    HdlrRec* head = gQueue[index];
    if (!head) return false;
    HdlrRec* tail = head;
    for (;;) {
        tail->thread = kOccurFiringThread;
        if (!tail->queue.next) break;
        tail = tail->queue.next;
    }
    tail->queue.next = gQueue[kOccurFiringThread];
    Store(&gQueue[kOccurFiringThread], head);
    if (!tail->queue.next) QXNoteLoopEvent();
    Store(&gQueue[index], static_cast<HdlrRec*>(nullptr));
    Store(&gOrphansQueued, 1);
    return true;
}

} // namespace

namespace {

// Waits until the calls of slot index's notify procedure collected before
// (by other threads, or by this one further out) have returned. They are
// short wake-ups: the wait yields a few times, then sleeps, so that a
// caller of lower priority on the same processor gets to end its call; a
// wait of many seconds means a procedure that does not return, and is
// warned once. A call this thread is inside is not waited for.
void AwaitNotifyCalls(int32 index) {
    int32 own = 0;
    for (const RingFrame* f = tRinging; f; f = f->outer)
        if (f->index == index) ++own;
    constexpr int32 kYields = 64;
    constexpr uInt32 kWarnAfterMs = 5000;
    int32 rounds = 0;
    uInt32 start = 0;
    bool warned = false;
    while (__atomic_load_n(&gNotifyBusy[index], __ATOMIC_ACQUIRE) > own) {
        if (rounds < kYields) {
            ++rounds;
            sched_yield();
            continue;
        }
        if (rounds++ == kYields) start = MilliSecs();
        struct timespec nap = {0, 1000 * 1000};
        nanosleep(&nap, nullptr);
        if (!warned && MilliSecs() - start > kWarnAfterMs) {
            warned = true;
            DWarn("Occurrence manager: a notify procedure of thread %ld has not returned for %lu ms; still waiting",
                  long(index), (unsigned long)kWarnAfterMs);
        }
    }
}

} // namespace

bool OccurFreeThreadSlot(int32 index, bool (*freeSlot)(void* arg), void* arg) {
    bool freed = false;
    bool hadNotify = false;
    bool orphans = false;
    {
        ThMutexLock lock(gOccMutex);
        freed = freeSlot(arg);
        if (freed && index >= 0 && index < kOccurThreads) {
            Store(&gAlias[index], index);
            hadNotify = gNotify[index] != nullptr;
            gNotify[index] = nullptr;
            gNotifyArg[index] = nullptr;
            // Handlers armed for the slot's thread learn at their firing that
            // it has gone (FireHdlr).
            ++gSlotGen[index];
            // Slots served by this one's queue serve their own again.
            for (int32 i = 0; i < kOccurThreads; ++i)
                if (i != index && Load(&gAlias[i]) == index) Store(&gAlias[i], i);
            orphans = MoveOrphansLocked(index);
        }
    }
    // The timer thread runs them ("TimerOccMutex" is taken without
    // "OccMutex"): not this caller, which may hold locks of its own.
    if (orphans) Rearm();
    // As for a change of the procedure: its argument may be freed once the
    // slot is.
    if (hadNotify) AwaitNotifyCalls(index);
    return freed;
}

MgErr OccurSetThreadNotifyProc(int32 index, OccurNotifyProc proc, void* arg) {
    if (index < 0 || index >= kOccurThreads) return kMgErrArg;
    int32 end = 0;
    bool changed = false;
    {
        ThMutexLock lock(gOccMutex);
        // A thread left without its slot would change the slot's next thread.
        if (CallerLostSlot()) return kMgErrArg;
        end = ChainEnd(index);
        changed = gNotify[end] != proc || gNotifyArg[end] != arg;
        gNotify[end] = proc;
        gNotifyArg[end] = arg;
    }
    // Calls of the old procedure collected before the change finish first
    // (each is a short wake-up made just after "OccMutex" was let go).
    if (changed) AwaitNotifyCalls(end);
    return kMgErrNone;
}

Bool32 OccurThreadHasPending(int32 index) {
    if (index < 0 || index > kOccurFiringThread) return 0;
    return Load(&gQueue[index]) != nullptr || Load(&gIrqPending) > 0;
}

namespace {

// Out of line, so that the clump loop's many checks with nothing to run
// stay a few loads.
[[gnu::noinline]] void RunPendingOf(int32 index) {
    if (Load(&gIrqPending) > 0) DrainIrq();
    if (Load(&gQueue[index])) RunQueue(index);
}

} // namespace

void OccurRunPending(int32 index) {
    if (!Load(&gStarted) || index < 0 || index > kOccurFiringThread) return;
    if (Load(&gIrqPending) > 0 || Load(&gQueue[index])) RunPendingOf(index);
}

OccurPendingWords OccurPendingWordsOf(int32 index) {
    if (index < 0 || index > kOccurFiringThread) return {};
    return {&gQueue[index], &gIrqPending};
}

void OccurRunPendingHere(void) {
    OccurRunPending(OccurCallerIndex());
}

// ---- Start and end --------------------------------------------------------------------

void OccurSetTimerStopBound(uInt32 ms) {
    gStopBoundMs = ms;
}

int32 OccurTimerPriorityClass() {
    return gTimerClass;
}

bool OccurrencesStarted() {
    return Load(&gStarted);
}

MgErr InitOccurrences() {
    if (Load(&gStarted)) return kMgErrNone;
    bool ok = ThMutexCreate(&gOccMutex, "OccMutex") == kMgErrNone &&
              ThMutexCreate(&gTimerOccMutex, "TimerOccMutex") == kMgErrNone &&
              ThMutexCreate(&gTimedHdlrMutex, "gTimedHdlrMutex") == kMgErrNone;
    if (ok) {
        gOccJar = MCNewJar();
        gHdlrJar = MCNewJar();
        gIrqTable = AZNewPClr(kOccurIrqTableSize);
        ok = gOccJar && gHdlrJar && gIrqTable;
    }
    if (ok) {
        std::memcpy(gIrqTable + 4, &gCountdown, sizeof gCountdown);
        for (int32 i = 0; i < kOccurThreads; ++i) {
            Store(&gAlias[i], i);
            gNotify[i] = nullptr;
            gNotifyArg[i] = nullptr;
            gNotifyBusy[i] = 0;
            gNotifyOwed[i] = 0;
        }
        gNotifyOwedCount = 0;
        for (auto& q : gQueue)
            q = nullptr;
        gTimedOccs = nullptr;
        gTimedHdlrs = nullptr;
        gIrqPending = 0;
        gOrphansQueued = 0;
        ReadSettings();
        Store(&gStarted, true);
        ok = StartTimer() == kMgErrNone;
        if (!ok) Store(&gStarted, false);
    }
    if (ok) return kMgErrNone;
    MCDisposeJar(gOccJar);
    MCDisposeJar(gHdlrJar);
    if (gIrqTable) AZDisposePtr(gIrqTable);
    ThMutexDestroy(gOccMutex);
    ThMutexDestroy(gTimerOccMutex);
    ThMutexDestroy(gTimedHdlrMutex);
    gOccJar = gHdlrJar = nullptr;
    gIrqTable = nullptr;
    gOccMutex = gTimerOccMutex = gTimedHdlrMutex = nullptr;
    return kMgErrMemFull;
}

void EndOccurrences() {
    if (!Load(&gStarted)) return;
    DisposeLeftovers(gOccJar, "occurrences", DeallocOccur);
    DisposeLeftovers(gHdlrJar, "occurrence handlers", DeallocOccurHdlr);
    bool stopped = true;
    TimerCtx* ctx = StopTimer(&stopped);
    Store(&gStarted, false);
    UPtr table = gIrqTable;
    Store(&gIrqTable, static_cast<UPtr>(nullptr));
    gIrqPending = 0;
    {
        ThMutexLock lock(gOccMutex);
        for (auto& q : gQueue)
            q = nullptr;
        gOrphansQueued = 0;
    }
    ThMutex mutexes[3] = {gOccMutex, gTimerOccMutex, gTimedHdlrMutex};
    MCCookieJar jars[2] = {gOccJar, gHdlrJar};
    gOccJar = gHdlrJar = nullptr;
    gOccMutex = gTimerOccMutex = gTimedHdlrMutex = nullptr;
    if (!stopped && ctx) {
        // The thread may still be inside a handler and come back to a lock
        // it holds: what it may touch is freed when it lets go of its context.
        std::memcpy(ctx->orphanMutexes, mutexes, sizeof mutexes);
        std::memcpy(ctx->orphanJars, jars, sizeof jars);
        ctx->orphanTable = table;
        ReleaseCtx(ctx);
        return;
    }
    if (ctx) ReleaseCtx(ctx);
    for (MCCookieJar jar : jars)
        MCDisposeJar(jar);
    for (ThMutex m : mutexes)
        ThMutexDestroy(m);
    if (table) AZDisposePtr(table);
}
